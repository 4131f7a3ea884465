// Drives the console in headless chromium: the bad inputs first, then a clip
// uploaded through the form is followed until the worker is done, and the
// encrypted package is played.
//   node console_test.mjs CONSOLE_URL CLIP NOT_MEDIA TOO_LARGE TRUNCATED_TASK SUBTITLES S3PUT SCREENSHOT
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';

const [url, clip, notMedia, tooLarge, cutTask, subtitles, s3put, screenshot] = process.argv.slice(2);
const modules = process.env.CASTREL_NODE_MODULES || path.join(process.cwd(), 'node_modules');
const puppeteer = createRequire(path.join(modules, 'noop.js'))('puppeteer-core');

const failures = [];
function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures.push(what);
}

const browser = await puppeteer.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--mute-audio', '--autoplay-policy=no-user-gesture-required', '--disable-gpu'],
  defaultViewport: { width: 1400, height: 1000 },
});
const page = await browser.newPage();
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(e.message));
const keyLoads = [];
const foreign = [];
page.on('request', (r) => {
  const u = new URL(r.url());
  if (!['127.0.0.1', 'localhost', '[::1]'].includes(u.hostname) && u.protocol !== 'data:' && u.protocol !== 'blob:') foreign.push(r.url());
});
page.on('response', (r) => { if (r.url().endsWith('/enc.key')) keyLoads.push(r.status()); });

const text = (sel) => page.$eval(sel, (e) => e.textContent);
const waitText = (sel, fragment, timeout = 15000) =>
  page.waitForFunction((s, f) => document.querySelector(s)?.textContent.includes(f), { timeout }, sel, fragment)
    .then(() => true, () => false);

async function uploadFile(file, speech) {
  const input = await page.$('#upload-file');
  await input.uploadFile(file);
  const box = await page.$('#upload-speech');
  if ((await box.evaluate((e) => e.checked)) !== speech) await box.click();
  await page.click('#upload-send');
}

try {
  await page.goto(url, { waitUntil: 'load' });
  check(await page.waitForSelector('#task-table tbody tr').then(() => true, () => false), 'the task table fills from the stack');

  // Bad input: each gets a plain answer and the page goes on working.
  await uploadFile(notMedia, false);
  check(await waitText('#upload-message', 'notes.mp4 is not a video or audio file'), 'a file that is not media is refused by name');
  await uploadFile(tooLarge, false);
  check(await waitText('#upload-message', 'uploads are limited to'), 'an upload over the limit is refused');
  await page.type('#task-lookup', 'no-such-task');
  await page.click('#task-lookup-form button');
  check(await waitText('#task-message', 'There is no task with id "no-such-task"'), 'an unknown task id is reported');

  // A failed task found by its id: its error text and a record without previews.
  await page.$eval('#task-lookup', (e) => (e.value = ''));
  await page.type('#task-lookup', '0b5e55ed-0000-4000-8000-00000000000b');
  await page.click('#task-lookup-form button');
  check(await waitText('#task-table', 'The specified key does not exist.'), 'a failed task shows its error text');
  check(await waitText('#previews-message', 'This record has no previews'), 'a record without previews says so');
  check(await waitText('#failure-log-message', 'holds no error record for this task'),
    'a failure the worker never logged says its log holds nothing for it');

  // A truncated source: the task keeps the error text it was given, and the
  // tool's own lines from the worker's log say why.
  await page.$eval('#task-lookup', (e) => (e.value = ''));
  await page.type('#task-lookup', cutTask);
  await page.click('#task-lookup-form button');
  const cutRow = `#task-table tr[data-task="${cutTask}"]`;
  const cutEnd = await page.waitForFunction(
    (s) => ['job_success', 'job_error'].includes(document.querySelector(s)?.dataset.status), { timeout: 120000 }, cutRow)
    .then(() => page.$eval(cutRow, (e) => e.dataset.status), () => 'not finished');
  check(cutEnd === 'job_error', `the truncated source fails (${cutEnd})`);
  const cutError = (await page.evaluate((id) => fetch('/tasks/' + id).then((r) => r.json()), cutTask)).error;
  check(cutError && (await waitText('#failure-text', cutError)), `the failure shows the task's error text (${cutError})`);
  check(await waitText('#failure-log', 'media command failed', 25000),
    `the tool's error lines are shown (${await text('#failure-log')})`);
  const toolLines = (await text('#failure-log')).split('\n').filter((l) => l.startsWith('  '));
  check(toolLines.length > 0, `the tool's standard error is among them (${toolLines.slice(0, 3).join(' | ')})`);
  const stopped = await text('#failure-renditions');
  check(/stopped where the failure left them|No rendition was reported before the failure/.test(stopped),
    `the renditions are said to stay where the failure left them (${stopped})`);
  await page.screenshot({ path: screenshot.replace(/\.png$/, '-failure.png'), fullPage: true });

  // The real conversion: encryption is on in the worker, speech asked for here.
  await uploadFile(clip, true);
  check(await waitText('#upload-message', 'enqueued for record'), 'the clip is stored and its task enqueued');
  const taskId = (await text('#upload-message')).match(/convert task ([0-9a-f-]{36})/)[1];
  const row = `#task-table tr[data-task="${taskId}"]`;

  // The encode's progress bar, read twice: it moves or reaches the end.
  const bar = `#encodes .encode[data-task="${taskId}"][data-step="hls"]`;
  const reading = () => page.$eval(bar, (e) => ({ value: Number(e.dataset.value), state: e.dataset.state }));
  const firstReading = await page.waitForSelector(bar, { timeout: 120000 }).then(reading, () => null);
  check(firstReading !== null, 'a progress bar shows the running encode');
  if (firstReading) {
    const moved = await page.waitForFunction((s, v) => {
      const e = document.querySelector(s);
      return e && (Number(e.dataset.value) !== v || e.dataset.state === 'done');
    }, { timeout: 120000 }, bar, firstReading.value).then(reading, () => null);
    check(moved !== null, `the progress bar moves (${JSON.stringify(firstReading)} then ${JSON.stringify(moved)})`);
  }
  const finished = await page.waitForFunction(
    (s) => ['job_success', 'job_error'].includes(document.querySelector(s)?.dataset.status), { timeout: 180000 }, row)
    .then(() => true, () => false);
  const status = finished ? await page.$eval(row, (e) => e.dataset.status + ' ' + e.lastChild.textContent) : 'not finished';
  check(status.startsWith('job_success'), `the convert task succeeds (${status.trim()})`);
  check(await waitText(`${row} .history`, 'ready → processing → success'), 'the status history is shown');
  const recordId = (await text('#upload-message')).match(/record ([0-9a-f-]{36})/)[1];
  const speechTask = await page.waitForFunction((id) => [...document.querySelectorAll('#task-table tbody tr')].some(
    (r) => r.children[1].textContent === 'convert_audio_to_speech_to_text_task' && r.children[2].firstChild.title === id),
  { timeout: 10000 }, recordId).then(() => true, () => false);
  check(speechTask, 'speech-to-text asked for in the form is ordered by the worker');

  const done = await page.waitForFunction(() => document.querySelectorAll('#renditions li[data-status="done"]').length === 4,
    { timeout: 10000 }).then(() => true, () => false);
  check(done, 'four renditions are done');
  check((await page.$$eval('#renditions li', (l) => l.map((e) => e.dataset.quality))).join() === '360,480,720,1080',
    'renditions listed 360p first');
  const previews = await page.waitForFunction(() => {
    const figs = [...document.querySelectorAll('#previews figure')];
    return figs.length === 3 && figs.every((f) => f.dataset.blurhash === 'drawn' && f.querySelector('img.loaded')?.naturalWidth > 0);
  }, { timeout: 15000 }).then(() => true, () => false);
  check(previews, 'three previews with their BlurHash drawn and the WebP loaded');
  check(await waitText('#record-encryption', 'AES-128'), 'the record shows its HLS key');

  // Playing past 2 s proves the segments decrypt with the key the stack serves.
  await page.evaluate(() => document.getElementById('player').play().catch(() => {}));
  const played = await page.waitForFunction(() => document.getElementById('player').currentTime > 2, { timeout: 30000 })
    .then(() => true, () => false);
  check(played, `the encrypted package plays past 2 s (${await text('#player-message')})`);
  check(keyLoads.length > 0 && keyLoads.every((s) => s === 200), `the HLS key was fetched from the stack (${keyLoads})`);

  // The thumbnail track under the timeline: the first cell at the start.
  await page.$eval('#timeline', (e) => e.scrollIntoView({ block: 'center' }));
  const line = await (await page.$('#timeline')).boundingBox();
  await page.mouse.move(line.x + 3, line.y + line.height / 2);
  const first = await page.$eval('#timeline-thumb', (e) => (e.hidden ? '' : e.dataset.cue));
  check(first === 'sprite-0.webp#xywh=0,0,160,90', `hovering the timeline's start shows the first cell (${first})`);
  await page.mouse.move(line.x + line.width * 0.25, line.y + line.height / 2);
  const later = await page.$eval('#timeline-thumb', (e) => e.dataset.cue);
  check(later === 'sprite-0.webp#xywh=160,0,160,90', `at 25% of 12 s the second cell (${later})`);
  // The popup is painted above the video: it is what the pointer is on.
  const tip = await (await page.$('#timeline-thumb')).boundingBox();
  await page.mouse.move(tip.x + tip.width / 2, tip.y + tip.height / 2);
  const onTop = await page.evaluate((x, y) => {
    const popup = document.getElementById('timeline-thumb');
    const at = document.elementFromPoint(x, y);
    return !popup.hidden && popup.contains(at) ? 'popup' : at && (at.id || at.tagName);
  }, tip.x + tip.width / 2, tip.y + tip.height / 2);
  check(onTop === 'popup', `the thumbnail popup is on top of the video at the pointer (${onTop})`);
  await (await page.$('#player-box')).screenshot({ path: screenshot.replace(/\.png$/, '-popup.png') });

  // Subtitles published beside the record later on join the player.
  const dir = (await text('#record-package')).replace(/\/master_playlist\.m3u8$/, '');
  execFileSync(s3put, [dir + '/asr.wav.vtt', subtitles]);
  const cue = await page.waitForFunction(() => {
    const t = document.getElementById('player').textTracks[0];
    return t && t.cues && t.cues.length === 2 && t.cues[0].text;
  }, { timeout: 15000 }).then((h) => h.jsonValue(), () => '');
  check(cue === 'hello from the recogniser', `the WEBVTT subtitles beside the record are shown (${cue})`);

  // Idle task polls are hidden until asked for.
  const idle = (rows) => rows.filter((r) => /\/Fetch[^/]*$/.test(r.method) && r.code.includes('record not found')).length;
  const callRows = () => page.$$eval('#call-table tbody tr', (rows) =>
    rows.map((r) => ({ method: r.dataset.method, code: r.children[3].textContent })));
  const hiddenPolls = idle(await callRows());
  check(hiddenPolls === 0 && (await text('#call-polls-count')).includes('hidden'),
    `task polls that found nothing are hidden by default (${hiddenPolls} shown, ${await text('#call-polls-count')})`);
  await page.click('#call-polls');
  const shownPolls = idle(await callRows());
  check(shownPolls > 0, `they show when asked for (${shownPolls})`);
  await page.click('#call-polls');

  // The calls log, filtered by method.
  await page.type('#call-filter', 'UpdateRecordFileData');
  const methods = await page.$$eval('#call-table tbody tr', (rows) => rows.map((r) => r.dataset.method));
  check(methods.length > 0 && methods.every((m) => m.endsWith('/UpdateRecordFileData')), 'the calls log filters by method');

  await page.evaluate(() => document.getElementById('player').pause());
  await page.screenshot({ path: screenshot, fullPage: true });
  console.log(`screenshot: ${screenshot}`);
  check(pageErrors.length === 0, `no script errors (${pageErrors.join('; ')})`);
  check(foreign.length === 0, `nothing left loopback (${foreign.join(', ')})`);
} catch (e) {
  failures.push(String(e));
  console.log('FAIL ' + e.stack);
  await page.screenshot({ path: screenshot, fullPage: true }).catch(() => {});
} finally {
  await browser.close();
}
console.log(failures.length ? `${failures.length} checks failed` : 'all checks passed');
process.exit(failures.length ? 1 : 0);
