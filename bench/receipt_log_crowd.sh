#!/bin/bash
# receipt_log_crowd.sh BIN WORKDIR [procs] [runs] [busy]
# 16 processes x 15 runs of archive.list into one receipt log pre-filled to 8 full segments,
# while `busy` busy loops load the machine. Prints runs, exit codes, lost-receipt messages and
# receipts logged. WORKDIR is emptied first and holds the log (APPDATA) and each run's exit code.
BIN=$1; W=$2; P=${3:-16}; R=${4:-15}; B=${5:-4}
ZIP=$(cd "$(dirname "$0")/.." && pwd)/samples/hello.zip
rm -rf "$W"; mkdir -p "$W/out"; chmod 700 "$W"
export APPDATA="$W/appdata"
mkdir -p "$APPDATA/Orvanta/receipts"; chmod -R 700 "$APPDATA"
L="$APPDATA/Orvanta/receipts"
# One real line from a probe log, repeated until each of 8 segments is full by bytes.
APPDATA="$W/probe" "$BIN" archive.list --archive "$ZIP" >/dev/null || exit 1
line=$(head -1 "$W/probe/Orvanta/receipts/receipts-00001.jsonl")
python3 - "$L" "$line" <<'PY'
import sys
d, line = sys.argv[1], sys.argv[2] + "\n"
seg = ""
while len(seg) < 524288: seg += line
for n in range(1, 9):
    open(f"{d}/receipts-{n:05d}.jsonl", "w").write(seg)
PY
sleep 1.1
t0=$(date +%s%3N)
busy=()
for ((b=0; b<B; b++)); do (while :; do :; done) & busy+=($!); done
start=$(date +%s.%N)
for ((p=0; p<P; p++)); do
  (for ((r=0; r<R; r++)); do
     "$BIN" archive.list --archive "$ZIP" >/dev/null 2>"$W/out/err-$p-$r"
     echo $? >"$W/out/rc-$p-$r"
   done) &
done
wait $(jobs -p | grep -v -x -F "$(printf '%s\n' "${busy[@]}")") 2>/dev/null
end=$(date +%s.%N)
for pid in "${busy[@]}"; do kill "$pid"; done
wait 2>/dev/null
runs=$(ls "$W/out"/rc-* | wc -l)
ok=$(cat "$W/out"/rc-* | grep -c -x 0)
lost=$(cat "$W/out"/err-* | grep -c "実行結果を記録できませんでした")
logged=$(python3 - "$L" "$t0" <<'PY'
import sys, os, json
d, t0 = sys.argv[1], int(sys.argv[2])
n = 0
for f in os.listdir(d):
    if f.startswith("receipts-"):
        for l in open(os.path.join(d, f)):
            if json.loads(l)["written_at_unix_ms"] >= t0: n += 1
print(n)
PY
)
printf 'runs=%s exit0=%s lost_msg=%s receipts_logged=%s wall=%.1fs load=%s\n' "$runs" "$ok" "$lost" "$logged" "$(echo "$end - $start" | bc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
