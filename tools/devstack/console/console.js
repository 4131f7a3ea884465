// The local stack's console: reads the peer stack's state once a second and
// draws what the worker did. Everything it fetches comes from the page's own
// origin (the stack's control port), so it works on any port.
'use strict';

const $ = (id) => document.getElementById(id);
const POLL_MS = 1000;
const WORKER_POLL_MS = 5000;
const CALLS_KEPT = 2000;

let config = {};
// The renditions the file data reports, in its order: {key, profile} as the
// stack answers them at /console/config.
const renditions = () => config.renditions || [];
let state = {};
let calls = [];
let lastSeq = 0;
let selectedRecord = null;  // record id shown in the record panel
let pinnedTask = null;      // task highlighted by an upload or a lookup
const view = {};            // what the record panel last drew, so media loads once

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

function say(id, text, kind = '') {
  const p = $(id);
  p.textContent = text;
  p.className = 'message' + (kind ? ' ' + kind : '');
}

async function getJSON(url, init) {
  const r = await fetch(url, { cache: 'no-store', ...init });
  let body = null;
  try { body = await r.json(); } catch (_) { /* not JSON */ }
  if (!r.ok) {
    const e = new Error((body && body.error) || `${url} answered HTTP ${r.status}`);
    e.status = r.status;
    throw e;
  }
  return body;
}

const objectURL = (key) => '/console/s3/' + key.split('/').map(encodeURIComponent).join('/');
const short = (id) => (id || '').slice(0, 8);
const byRecord = (list, id) => (list || []).filter((x) => x.record_id === id);

function bytes(n) {
  if (n === undefined || n === null || n === '') return '–';
  n = Number(n);
  const units = ['bytes', 'KiB', 'MiB', 'GiB'];
  let u = 0;
  while (n >= 1024 && u < units.length - 1) { n /= 1024; u++; }
  return (u ? n.toFixed(1) : n) + ' ' + units[u];
}

// ---- BlurHash placeholder ---------------------------------------------------

const B83 = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$%*+,-.:;=?@[]^_{|}~';
const decode83 = (s) => [...s].reduce((v, c) => v * 83 + B83.indexOf(c), 0);
const toLinear = (v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
const toSRGB = (v) => {
  v = Math.max(0, Math.min(1, v));
  return Math.round((v <= 0.0031308 ? v * 12.92 : 1.055 * Math.pow(v, 1 / 2.4) - 0.055) * 255);
};
const signPow = (v, e) => Math.sign(v) * Math.pow(Math.abs(v), e);

// Draws the hash into the canvas; false when it is not a valid hash.
function drawBlurHash(hash, canvas) {
  if (!hash || hash.length < 6 || [...hash].some((c) => B83.indexOf(c) < 0)) return false;
  const size = decode83(hash[0]);
  const nx = (size % 9) + 1, ny = Math.floor(size / 9) + 1;
  if (hash.length !== 4 + 2 * nx * ny) return false;
  const max = (decode83(hash[1]) + 1) / 166;
  const colors = [];
  const dc = decode83(hash.slice(2, 6));
  colors.push([toLinear(dc >> 16), toLinear((dc >> 8) & 255), toLinear(dc & 255)]);
  for (let i = 1; i < nx * ny; i++) {
    const v = decode83(hash.slice(4 + i * 2, 6 + i * 2));
    colors.push([Math.floor(v / 361), Math.floor(v / 19) % 19, v % 19].map((q) => signPow((q - 9) / 9, 2) * max));
  }
  const w = canvas.width, h = canvas.height;
  const ctx = canvas.getContext('2d');
  const img = ctx.createImageData(w, h);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      let r = 0, g = 0, b = 0;
      for (let j = 0; j < ny; j++) {
        for (let i = 0; i < nx; i++) {
          const basis = Math.cos((Math.PI * x * i) / w) * Math.cos((Math.PI * y * j) / h);
          const c = colors[i + j * nx];
          r += c[0] * basis; g += c[1] * basis; b += c[2] * basis;
        }
      }
      const o = 4 * (x + y * w);
      img.data[o] = toSRGB(r); img.data[o + 1] = toSRGB(g); img.data[o + 2] = toSRGB(b); img.data[o + 3] = 255;
    }
  }
  ctx.putImageData(img, 0, 0);
  return true;
}

// ---- tasks ------------------------------------------------------------------

function renderTasks() {
  const tasks = [...(state.tasks || [])].reverse();
  const body = $('task-table').tBodies[0];
  body.replaceChildren(...tasks.map((t) => {
    const history = (t.status_history || []).map((h) => h.status.replace('job_', '')).join(' → ');
    const row = el('tr', { 'data-task': t.id, 'data-status': t.status, onclick: () => pick(t.record_id, t.id) },
      el('td', {}, el('code', { text: short(t.id), title: t.id })),
      el('td', { text: t.task_type }),
      el('td', {}, el('code', { text: short(t.record_id), title: t.record_id || '' })),
      el('td', { class: 'status ' + t.status, text: t.status }),
      el('td', { class: 'history', text: history }),
      el('td', { class: 'error', text: t.error || '' }));
    if (t.id === pinnedTask || (!pinnedTask && t.record_id && t.record_id === selectedRecord)) row.className = 'selected';
    return row;
  }));
  $('tasks-empty').hidden = tasks.length > 0;
}

function pick(recordId, taskId) {
  pinnedTask = taskId || null;
  if (recordId) selectedRecord = recordId;
  render();
}

async function lookUpTask(ev) {
  ev.preventDefault();
  const id = $('task-lookup').value.trim();
  if (!id) return say('task-message', 'Type a task id first.', 'bad');
  try {
    const t = await getJSON('/tasks/' + encodeURIComponent(id));
    say('task-message', `Task ${t.id}: ${t.status}${t.error ? ' (' + t.error + ')' : ''}.`);
    pick(t.record_id, t.id);
  } catch (e) {
    say('task-message', e.status === 404 ? `There is no task with id "${id}".` : 'Lookup failed: ' + e.message, 'bad');
  }
}

// ---- the record -------------------------------------------------------------

function fileData(recordId) {
  const f = byRecord(state.record_files, recordId)[0];
  if (!f) return {};
  if (typeof f.file_data === 'string') {
    try { return JSON.parse(f.file_data); } catch (_) { return {}; }
  }
  return f.file_data || {};
}

function renderRecord() {
  if (!selectedRecord) {
    const convert = [...(state.tasks || [])].reverse().find((t) => t.record_id);
    selectedRecord = convert ? convert.record_id : null;
  }
  const panel = $('record-panel');
  const record = (state.records || []).find((r) => r.record_id === selectedRecord);
  panel.hidden = !record;
  if (!record) return;
  $('record-id').textContent = record.record_id;
  const doc = fileData(record.record_id);
  $('record-size').textContent = record.size ? bytes(record.size) : '–';
  $('record-duration').textContent = record.duration ? Number(record.duration).toFixed(2) + ' s' : '–';
  $('record-package').textContent = record.s3_dir_path ? record.s3_dir_path + '/master_playlist.m3u8' : 'not published yet';
  $('record-encryption').textContent = record.hls_enc_key
    ? `AES-128 segments; key served at /${record.record_id}/enc.key` : 'segments not encrypted';
  const reported = renditions().filter((r) => doc[r.key]);
  $('renditions').replaceChildren(...reported.map((r) => {
    const status = doc[r.key].status || '?';
    return el('li', { 'data-quality': r.key, 'data-status': status, class: status }, `${r.profile} ${status.replace('_', ' ')}`);
  }));
  if (!reported.length) $('renditions').append(el('li', { text: 'no rendition reported yet' }));
  renderFailure(record, doc);
  renderEncodes(record);
  renderPlayer(record, doc);
  renderPreviews(record);
  renderSprites(record, doc);
}

// ---- why a task failed -----------------------------------------------------

// The error records the worker logged for each failed task, as the stack reads
// them from the worker's log. The worker logs the tool's failure before it
// reports the task, so an empty answer is asked again a few times.
const taskLogs = {};

async function fetchTaskLog(taskId) {
  const entry = taskLogs[taskId] || (taskLogs[taskId] = { tries: 0, at: 0 });
  if (entry.busy || entry.records?.length || entry.problem || entry.tries >= 10 || Date.now() - entry.at < 2000) return;
  entry.busy = true;
  entry.tries++;
  try {
    entry.records = (await getJSON(`/console/tasks/${encodeURIComponent(taskId)}/log`)).records;
  } catch (e) {
    entry.problem = e.message;
  } finally {
    entry.busy = false;
    entry.at = Date.now();
  }
  render();
}

function renderFailure(record, doc) {
  const failed = (state.tasks || []).filter((t) => t.record_id === record.record_id && t.status === 'job_error').pop();
  const box = $('failure');
  box.hidden = !failed;
  if (!failed) return;
  fetchTaskLog(failed.id);
  box.dataset.task = failed.id;
  $('failure-text').textContent = `The ${failed.task_type} ${short(failed.id)} failed: ${failed.error || 'no error text'}.`;
  const entry = taskLogs[failed.id] || {};
  const lines = [];
  for (const r of entry.records || []) {
    lines.push(`${r.msg}${r.kind ? ' (' + r.kind + ')' : ''}${r.error ? ': ' + r.error : ''}`);
    for (const l of String(r.stderr || '').split('\n')) if (l.trim()) lines.push('  ' + l);
  }
  const log = $('failure-log');
  log.hidden = lines.length === 0;
  log.textContent = lines.join('\n');
  $('failure-log-message').textContent = entry.problem ? 'The worker\'s log: ' + entry.problem
    : lines.length ? 'From the worker\'s log:'
    : entry.records ? 'The worker\'s log holds no error record for this task.' : 'Reading the worker\'s log…';
  const reported = renditions().filter((r) => doc[r.key]);
  $('failure-renditions').textContent = reported.length
    ? 'The renditions stopped where the failure left them: ' +
      reported.map((r) => `${r.profile} ${(doc[r.key].status || '?').replace('_', ' ')}`).join(', ') + '.'
    : 'No rendition was reported before the failure.';
}

// ---- running encodes --------------------------------------------------------

// castrel_encode_progress_seconds and castrel_encode_source_seconds of the
// worker's /metrics, one entry per encode. A conversion encodes its rendition
// sets one after the other under the same labels: progress falling back is
// the next set.
const encodes = [];

function readEncodes(lines) {
  const now = {};
  for (const l of lines) {
    const m = l.match(/^castrel_encode_(progress|source)_seconds\{(.*)\}\s+(\S+)$/);
    if (!m) continue;
    const label = (name) => (m[2].match(new RegExp(name + '="((?:[^"\\\\]|\\\\.)*)"')) || [])[1] || '';
    const key = label('task_id') + '|' + label('step');
    (now[key] || (now[key] = { task: label('task_id'), step: label('step') }))[m[1]] = Number(m[3]);
  }
  // An encode that left the metrics has ended: its task's status tells how.
  for (const e of encodes) if (e.running && !now[e.task + '|' + e.step]) e.running = false;
  for (const n of Object.values(now)) {
    const last = encodes.filter((e) => e.task === n.task && e.step === n.step).pop();
    if (last && last.running && (n.progress || 0) >= (last.progress || 0)) {
      Object.assign(last, n);
      continue;
    }
    if (last) Object.assign(last, { running: false, followed: true });
    encodes.push({ ...n, running: true, set: last ? last.set + 1 : 1 });
  }
}

function renderEncodes(record) {
  const tasks = new Map((state.tasks || []).filter((t) => t.record_id === record.record_id).map((t) => [t.id, t]));
  const rows = encodes.filter((e) => tasks.has(e.task));
  $('encodes').replaceChildren(...rows.map((e) => {
    const failed = tasks.get(e.task).status === 'job_error' && !e.followed;
    const total = e.source || 0;
    const done = !e.running && !failed;
    const value = done && total ? total : e.progress || 0;
    const bar = el('progress', total ? { max: total, value } : {});
    const phase = e.running ? 'running' : failed ? 'stopped' : 'done';
    const of = total ? ` of ${total.toFixed(1)} s` : '';
    const name = e.set > 1 || e.followed ? `${e.step}, set ${e.set}` : e.step;
    return el('div', { class: 'encode ' + phase, 'data-task': e.task, 'data-step': e.step, 'data-set': e.set,
      'data-state': phase, 'data-value': value },
    el('span', { text: `${name} · ${value.toFixed(1)} s${of} ${phase === 'running' ? 'encoded' : phase}` }), bar);
  }));
}

function renderPreviews(record) {
  const previews = byRecord(state.previews, record.record_id);
  const key = record.record_id + ':' + previews.map((p) => p.preview_id).join(',');
  if (view.previews === key) return;
  view.previews = key;
  $('previews').replaceChildren(...previews.map((p, n) => {
    let data = p.preview_data;
    if (typeof data === 'string') { try { data = JSON.parse(data); } catch (_) { data = {}; } }
    const ratio = (data.metadata && data.metadata.aspect_ratio) || 16 / 9;
    const canvas = el('canvas', { width: 32, height: Math.max(1, Math.round(32 / ratio)) });
    const hashed = drawBlurHash(data.blur_hash, canvas);
    const derivative = data.derivatives && data.derivatives['360'];
    const fig = el('figure', { class: 'preview', 'data-preview': p.preview_id, 'data-blurhash': hashed ? 'drawn' : 'invalid' },
      canvas, el('figcaption', { text: `preview ${n + 1} · ${p.source} · ${(data.blur_hash || '').slice(0, 16)}…` }));
    if (derivative && derivative.file_path) {
      const img = el('img', { alt: `preview ${n + 1}` });
      img.addEventListener('load', () => img.classList.add('loaded'));
      img.addEventListener('error', () => fig.append(el('span', { class: 'error', text: 'picture not found in the store' })));
      img.src = objectURL(derivative.file_path);
      fig.insertBefore(img, fig.children[1]);
    }
    return fig;
  }));
  const task = (state.tasks || []).find((t) => t.record_id === record.record_id && t.task_type === 'convert_task');
  const finished = task && (task.status === 'job_success' || task.status === 'job_error');
  $('previews-message').textContent = previews.length ? ''
    : finished ? 'This record has no previews: the worker registered none for it.' : 'No previews yet.';
}

// The thumbnail track: cues of "start --> end" with "sprite-N.webp#xywh=x,y,w,h".
function parseThumbnailTrack(text) {
  const seconds = (t) => t.split(':').reduce((acc, p) => acc * 60 + parseFloat(p), 0);
  const cues = [];
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const m = lines[i].match(/^([\d:.]+)\s+-->\s+([\d:.]+)/);
    const ref = m && (lines[i + 1] || '').match(/^(.+)#xywh=(\d+),(\d+),(\d+),(\d+)/);
    if (ref) cues.push({ start: seconds(m[1]), end: seconds(m[2]), sheet: ref[1], x: +ref[2], y: +ref[3], w: +ref[4], h: +ref[5] });
  }
  return cues;
}

async function renderSprites(record, doc) {
  const prefix = record.sprites_s3_dir || doc.sprites || '';
  if (view.sprites === record.record_id + prefix) return;
  view.sprites = record.record_id + prefix;
  view.cues = [];
  view.spritePrefix = prefix;
  $('sprites').replaceChildren();
  if (!prefix) return ($('sprites-message').textContent = 'No sprite sheets yet.');
  try {
    const r = await fetch(objectURL(prefix + '/webvtt.vtt'), { cache: 'no-store' });
    if (!r.ok) throw new Error('the thumbnail track is not in the store');
    view.cues = parseThumbnailTrack(await r.text());
    const sheets = [...new Set(view.cues.map((c) => c.sheet))];
    $('sprites').replaceChildren(...sheets.map((s) => el('img', { src: objectURL(prefix + '/' + s), alt: s, title: s })));
    $('sprites-message').textContent = `${sheets.length} sheet(s), ${view.cues.length} thumbnails in webvtt.vtt; hover over the timeline under the player.`;
  } catch (e) {
    // The record names its sprite directory as soon as it is playable, before
    // the sheets are made: look again at the next refresh.
    view.sprites = null;
    $('sprites-message').textContent = 'Sprite sheets: ' + e.message;
  }
}

// ---- the player -------------------------------------------------------------

function renderPlayer(record, doc) {
  const video = $('player');
  const done = renditions().length > 0 && renditions().every((r) => doc[r.key] && doc[r.key].status === 'done');
  const ready = record.s3_dir_path && done;
  if (!ready) {
    if (view.player) {  // another record was playing
      if (view.hls) view.hls.destroy();
      view.hls = view.player = view.subtitles = null;
      video.querySelectorAll('track').forEach((t) => t.remove());
      video.removeAttribute('src');
      video.load();
    }
    $('record-subtitles').textContent = '–';
    return say('player-message', 'The player starts when every rendition is done.');
  }
  const master = record.s3_dir_path + '/master_playlist.m3u8';
  if (view.player !== master) {
    view.subtitlesChecked = 0;
    view.player = master;
    if (view.hls) view.hls.destroy();
    view.hls = null;
    video.querySelectorAll('track').forEach((t) => t.remove());
    view.subtitles = null;
    if (!window.Hls) return say('player-message', 'hls.js is not installed: run scripts/install-deps.sh.', 'bad');
    if (!Hls.isSupported()) return say('player-message', 'This browser cannot play HLS through Media Source Extensions.', 'bad');
    const hls = new Hls({ enableWorker: false });
    view.hls = hls;
    hls.on(Hls.Events.ERROR, (_, data) => {
      if (data.fatal) say('player-message', `Playback failed: ${data.type} ${data.details}` +
        (data.response && data.response.code ? ` (HTTP ${data.response.code} for ${data.url || ''})` : ''), 'bad');
    });
    hls.on(Hls.Events.MANIFEST_PARSED, (_, data) =>
      say('player-message', `${data.levels.length} renditions in the master playlist` +
        (record.hls_enc_key ? '; segments decrypt with the key the video API holds.' : '.'), 'good'));
    hls.loadSource(objectURL(master));
    hls.attachMedia(video);
  }
  // Recognition ends long after the conversion: look beside the record every few seconds until a track is there.
  if (!view.subtitles && Date.now() - view.subtitlesChecked > 5000) {
    view.subtitlesChecked = Date.now();
    findSubtitles(record);
  }
  // Subtitles arrive after the conversion: the video API's path, or the track the file data names.
  const vtt = [record.subtitles_s3_path, doc.subtitles].find((k) => typeof k === 'string' && k.endsWith('.vtt'));
  if (vtt && view.subtitles !== vtt) addSubtitles(vtt);
}

function addSubtitles(key) {
  view.subtitles = key;
  const video = $('player');
  video.querySelectorAll('track').forEach((t) => t.remove());
  const track = el('track', { kind: 'subtitles', label: 'subtitles', srclang: 'und', src: objectURL(key), default: '' });
  video.append(track);
  $('record-subtitles').textContent = key;
}

// A WEBVTT document beside the record, when no subtitles path was reported.
async function findSubtitles(record) {
  if (view.subtitles) return;
  $('record-subtitles').textContent = 'none yet';
  try {
    const list = await getJSON('/console/objects?prefix=' + encodeURIComponent(record.s3_dir_path + '/'));
    const vtt = list.objects.map((o) => o.key).find((k) => k.endsWith('.vtt') && !k.includes('/sprites/'));
    if (vtt && !view.subtitles) addSubtitles(vtt);
  } catch (_) { /* the store listing is optional */ }
}

function timelineAt(ev) {
  const box = $('timeline').getBoundingClientRect();
  const frac = Math.max(0, Math.min(1, (ev.clientX - box.left) / box.width));
  return { frac, time: frac * ($('player').duration || 0), x: ev.clientX - box.left };
}

function hoverTimeline(ev) {
  const { time, x } = timelineAt(ev);
  const tip = $('timeline-thumb');
  const cue = (view.cues || []).find((c) => time >= c.start && time < c.end) || null;
  if (!cue || !isFinite(time)) return (tip.hidden = true);
  tip.hidden = false;
  tip.style.left = x + 'px';
  const cell = tip.querySelector('.cell');
  cell.style.backgroundImage = `url("${objectURL(view.spritePrefix + '/' + cue.sheet)}")`;
  cell.style.backgroundPosition = `-${cue.x}px -${cue.y}px`;
  cell.style.width = cue.w + 'px';
  cell.style.height = cue.h + 'px';
  tip.dataset.cue = `${cue.sheet}#xywh=${cue.x},${cue.y},${cue.w},${cue.h}`;
  tip.querySelector('span').textContent = time.toFixed(1) + ' s';
}

// ---- worker and calls -------------------------------------------------------

async function pollWorker() {
  if (document.hidden) {
    // checked again on the next round
  } else if (!config.worker) {
    $('worker-ready').textContent = 'no worker address given (castrel-devstack --worker HOST:PORT)';
  } else {
    try {
      const r = await fetch('/console/worker/ready', { cache: 'no-store' });
      $('worker-ready').textContent = `${r.status === 200 ? 'ready' : 'not ready'} (HTTP ${r.status}) ${(await r.text()).trim()}`;
      const m = await fetch('/console/worker/metrics', { cache: 'no-store' });
      // Histogram buckets drown the rest; their _sum and _count stay.
      const lines = (await m.text()).split('\n').filter((l) => l && !l.startsWith('#') && !l.includes('_bucket{'));
      $('worker-metrics').textContent = lines.slice(0, 60).join('\n');
      readEncodes(lines);
      render();
    } catch (e) {
      $('worker-ready').textContent = 'the worker does not answer';
    }
  }
  // While a task runs its encodes' progress is read every second.
  const busy = (state.tasks || []).some((t) => t.status === 'job_processing');
  setTimeout(pollWorker, busy ? POLL_MS : WORKER_POLL_MS);
}

// An idle worker asks for a task every few seconds and is told there is none:
// those polls drown the calls that did something.
const isIdlePoll = (c) => /\/Fetch[^/]*$/.test(c.method) && c.message === 'record not found';

function renderCalls() {
  const filter = $('call-filter').value.trim().toLowerCase();
  const showPolls = $('call-polls').checked;
  const shown = [];
  let hidden = 0;
  for (let i = calls.length - 1; i >= 0 && shown.length < 200; i--) {
    if (filter && !calls[i].method.toLowerCase().includes(filter)) continue;
    if (!showPolls && isIdlePoll(calls[i])) hidden++;
    else shown.push(calls[i]);
  }
  $('call-polls-count').textContent = hidden ? `(${hidden} hidden)` : '';
  const key = filter + ':' + showPolls + ':' + (shown[0] ? shown[0].seq : 0) + ':' + shown.length;
  if (view.calls === key) return;
  view.calls = key;
  $('call-table').tBodies[0].replaceChildren(...shown.map((c) => el('tr', { 'data-method': c.method },
    el('td', { text: c.seq }), el('td', { text: (c.at || '').slice(11, 23) }),
    el('td', { text: c.method.replace(/^\//, '') }),
    el('td', { text: c.code + (c.message ? ': ' + c.message : '') }),
    el('td', { text: JSON.stringify(c.request).slice(0, 300) }))));
}

// ---- upload -----------------------------------------------------------------

async function upload(ev) {
  ev.preventDefault();
  const file = $('upload-file').files[0];
  if (!file) return say('upload-message', 'Choose a video or audio file first.', 'bad');
  if (config.upload_limit && file.size > config.upload_limit) {
    return say('upload-message', `${file.name} is ${bytes(file.size)}; uploads are limited to ${bytes(config.upload_limit)}.`, 'bad');
  }
  const speech = $('upload-speech').checked ? 1 : 0;
  $('upload-send').disabled = true;
  say('upload-message', `Uploading ${file.name} (${bytes(file.size)})…`);
  try {
    const r = await getJSON(`/console/upload?name=${encodeURIComponent(file.name)}&speech=${speech}`,
      { method: 'POST', body: file, headers: { 'Content-Type': 'application/octet-stream' } });
    say('upload-message', `Stored ${file.name}; convert task ${r.task_id} enqueued for record ${r.record_id}.`, 'good');
    pick(r.record_id, r.task_id);
  } catch (e) {
    say('upload-message', 'Upload refused: ' + e.message, 'bad');
  } finally {
    $('upload-send').disabled = false;
  }
}

// ---- the loop ---------------------------------------------------------------

function render() {
  renderTasks();
  renderRecord();
  renderCalls();
}

async function poll() {
  // A tab nobody looks at asks for nothing.
  if (document.hidden) return setTimeout(poll, POLL_MS);
  try {
    const [s, c] = await Promise.all([getJSON('/state'), getJSON('/calls?since=' + lastSeq)]);
    state = s;
    if (c.calls.length) {
      calls = calls.concat(c.calls).slice(-CALLS_KEPT);
      lastSeq = c.calls[c.calls.length - 1].seq;
    }
    $('stack-status').textContent = '';
    render();
  } catch (e) {
    $('stack-status').textContent = 'The local stack does not answer: ' + e.message;
  }
  setTimeout(poll, POLL_MS);
}

async function start() {
  try { config = await getJSON('/console/config'); } catch (_) { config = {}; }
  $('upload-hint').textContent = (config.s3 ? `Up to ${bytes(config.upload_limit)}. ` : 'Uploads need the S3 server (castrel-devstack --s3). ') +
    'Segments are encrypted when the worker runs with should_encrypt on (scripts/run-local.sh --console --encrypt).';
  $('upload-form').addEventListener('submit', upload);
  $('task-lookup-form').addEventListener('submit', lookUpTask);
  $('call-filter').addEventListener('input', renderCalls);
  $('call-polls').addEventListener('change', renderCalls);
  $('timeline').addEventListener('mousemove', hoverTimeline);
  $('timeline').addEventListener('mouseleave', () => ($('timeline-thumb').hidden = true));
  $('timeline').addEventListener('click', (ev) => {
    const v = $('player');
    if (v.duration) v.currentTime = timelineAt(ev).time;
  });
  $('player').addEventListener('timeupdate', () => {
    const v = $('player');
    $('timeline-played').style.width = (v.duration ? (100 * v.currentTime) / v.duration : 0) + '%';
  });
  poll();
  pollWorker();
}

start();
