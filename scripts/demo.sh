#!/usr/bin/env bash
# Demo of cadence_runner: speaks a short English text "in the voice of"
# examples/cadence/reference.wav through the CosyVoice3 stand-in (espeak-ng
# speech), then shows the WAV, its 16 kHz lip-sync copy and the report.
#
#   scripts/demo.sh [--build-dir DIR] [--request-only]
#
# --request-only writes DIR/demo/request.json and stops (no install, build or run).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=build
request_only=0

usage() {
  sed -n '6p' "$0" | sed 's/^#   //'
}

while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir)
      [ $# -ge 2 ] || { echo "demo: --build-dir needs a directory" >&2; exit 2; }
      build_dir=$2
      shift 2
      ;;
    --request-only) request_only=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) echo "demo: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
done
case "$build_dir" in
  /*) ;;
  *) build_dir=$root/$build_dir ;;
esac

demo_dir=$build_dir/demo
out_dir=$demo_dir/out
request=$demo_dir/request.json

# Placeholders are filled in after parsing, so no value can break the JSON.
write_request() {
  mkdir -p "$demo_dir"
  /usr/bin/python3 -c '
import json, re, sys
template, target, transcript_path = sys.argv[1:4]
values = dict(arg.split("=", 1) for arg in sys.argv[4:])
with open(transcript_path, encoding="utf-8") as handle:
    values["PROMPT_TEXT"] = handle.read().strip()

def fill(value):
    if isinstance(value, dict):
        return {key: fill(item) for key, item in value.items()}
    if isinstance(value, list):
        return [fill(item) for item in value]
    if not isinstance(value, str):
        return value
    whole = re.fullmatch(r"@([A-Z_]+)@", value)
    if whole and values.get(whole.group(1), "") == "":
        return None
    return re.sub(r"@([A-Z_]+)@", substitute, value)

def substitute(match):
    if match.group(1) not in values:
        sys.exit("demo: no value for placeholder " + match.group(0))
    return values[match.group(1)]

with open(template, encoding="utf-8") as handle:
    request = fill(json.load(handle))
with open(target, "w", encoding="utf-8") as handle:
    json.dump(request, handle, ensure_ascii=False, indent=2)
    handle.write("\n")
' "$root/examples/cadence/request.json.in" "$request" "$root/examples/cadence/reference.txt" \
    "REPO_DIR=$root/tests/fixtures/standins/cosyvoice3" \
    "MODEL_DIR=$root/examples/cadence/model" \
    "OUT_DIR=$out_dir" \
    "REFERENCE_AUDIO=$root/examples/cadence/reference.wav" \
    "FFMPEG_EXE=$(command -v ffmpeg || true)"
}

if [ "$request_only" = 1 ]; then
  write_request
  echo "$request"
  exit 0
fi

bash scripts/install-deps.sh --demo
# The demo builds no tests, so GoogleTest and the test toolchains stay off the
# machine until the test command asks for them.
cmake -S . -B "$build_dir" -DBUILD_TESTING=OFF
cmake --build "$build_dir" --target cadence_runner -j"$(nproc)"

write_request
rm -rf "$out_dir"
"$build_dir/bin/cadence_runner" --request "$request"

echo
echo "request:            $request"
echo "generated voice:    $out_dir/voice.wav"
echo "lip-sync 16k copy:  $out_dir/voice_lip16k.wav"
echo "report:             $out_dir/report.json"
echo
cat "$out_dir/report.json"
echo
