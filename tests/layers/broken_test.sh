#!/usr/bin/env bash
# check_includes.py on fixtures/broken, a tree that breaks the include rule
# once in each way: it must fail and report exactly the faults below.
#   broken_test.sh <python3>
set -uo pipefail
here=$(dirname "$0")
tree=$here/fixtures/broken
doc=$tree/architecture.md

out=$("$1" "$here/check_includes.py" "$tree/src" "$doc")
status=$?
echo "$out"
[ "$status" = 1 ] || { echo "FAIL: exit status $status, not 1"; exit 1; }

expected=(
  # An angle-bracket include of a file under src/ is a project include.
  "src/store/store.cc:2: includes <app/app.h>: 'store' may not include 'app'"
  # The spellings the compiler takes: no blank, tabs, a comment after.
  "src/store/store.cc:3: includes \"app/app.h\": 'store' may not include 'app'"
  "src/store/store.cc:4: includes \"app/app.h\": 'store' may not include 'app'"
  # An angle-bracket include of a generated header the table lists.
  "src/store/store.cc:5: includes <proto/thing.pb.h>, a generated header that 'store' may not include"
  # Every source-like ending.
  "src/store/endings/part.cpp:1: includes \"app/app.h\": 'store' may not include 'app'"
  "src/store/endings/part.cxx:1: includes \"app/app.h\": 'store' may not include 'app'"
  "src/store/endings/part.hh:1: includes \"app/app.h\": 'store' may not include 'app'"
  "src/store/endings/part.hpp:1: includes \"app/app.h\": 'store' may not include 'app'"
  "src/store/endings/part.inl:1: includes \"app/app.h\": 'store' may not include 'app'"
  "src/store/endings/part.ipp:1: includes \"app/app.h\": 'store' may not include 'app'"
  "src/stray/stray.h: folder 'stray' has no row in the include table of $doc"
  # Each sub-folder of recognition/ is a folder of its own.
  "src/recognition/alpha/alpha.h:2: includes \"recognition/beta/beta.h\": 'recognition/alpha' may not include 'recognition/beta'"
  # The DEPS column against CMake, both ways.
  "$doc: the DEPS of 'app' name castrel_store, which src/app/CMakeLists.txt does not link"
  "src/store/CMakeLists.txt: links castrel_proto, which the DEPS of 'store' in $doc do not name"
  # The DEPS column against its row.
  "$doc: the row of 'tool' allows 'store', which no include of 'tool' uses and its DEPS do not name; remove it"
  "$doc: the DEPS of 'tool' name castrel_app, the library of 'app', which its row does not allow"
  "$doc: the present exception src/store/store.h → \"app/app.h\" is no longer in the code; remove it"
)
for line in "${expected[@]}"; do
  grep -qxF -- "$line" <<<"$out" || { echo "FAIL: not reported: $line"; exit 1; }
done
[ "$(grep -c . <<<"$out")" = $((${#expected[@]} + 1)) ] || { echo "FAIL: more faults than expected"; exit 1; }
echo "every planted fault reported"
