#!/usr/bin/env bash
# Packs a validated work folder into <benchmark_id>.submission.tar.zst:
#   PARTICIPANT_DISCLOSURE_CONSENT=yes ./build-submission-bundle.sh [work folder]
set -euo pipefail
KIT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)"
WORK="${1:-$KIT/work}"
if [ "${PARTICIPANT_DISCLOSURE_CONSENT:-}" != "yes" ]; then
  echo "FAIL:DISCLOSURE_CONSENT_REQUIRED" >&2
  exit 1
fi
python3 "$KIT/tools/validate_submission.py" result "$WORK/result.json" "$KIT"

# Same evidence, same bytes: names sorted, time 0, owner 0, modes normalised.
TAR_FLAGS=(--format=ustar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX)
STAGE="$(mktemp -d "$KIT/.bundle.XXXXXX")"
trap 'rm -rf -- "$STAGE"' EXIT
trap 'exit 130' INT TERM
mkdir -- "$STAGE/payload"
cp -- "$WORK/result.json" "$WORK/environment.json" "$STAGE/payload/"
cp -R -- "$WORK/passes" "$STAGE/payload/passes"
tar "${TAR_FLAGS[@]}" -cf "$STAGE/submission-payload.tar" -C "$STAGE/payload" .
PAYLOAD_SHA256="$(sha256sum -- "$STAGE/submission-payload.tar" | cut -d' ' -f1)"

python3 "$KIT/tools/build_manifest.py" "$KIT" "$WORK/result.json" "$PAYLOAD_SHA256" "$WORK/submission-manifest.json"
python3 "$KIT/tools/validate_submission.py" manifest "$WORK/submission-manifest.json" "$KIT"

BENCHMARK_ID="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["benchmark_id"])' "$WORK/result.json")"
BUNDLE="$WORK/$BENCHMARK_ID.submission.tar.zst"
cp -- "$WORK/submission-manifest.json" "$STAGE/submission-manifest.json"
tar "${TAR_FLAGS[@]}" -cf - -C "$STAGE" submission-manifest.json submission-payload.tar | zstd -q -19 -T1 -c > "$BUNDLE"
(cd "$WORK" && sha256sum -- "$BENCHMARK_ID.submission.tar.zst" > "$BENCHMARK_ID.submission.tar.zst.sha256")
echo "PASS:$BUNDLE"
echo "SUBMISSION_INTAKE=PENDING; no upload performed."
