#!/usr/bin/env bash
# Validates a work folder: ./validate-submission.sh [work folder]
set -euo pipefail
KIT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)"
WORK="${1:-$KIT/work}"
if ! verdict="$(python3 "$KIT/tools/validate_submission.py" result "$WORK/result.json" "$KIT")"; then
  echo "$verdict"
  exit 1
fi
if [ -f "$WORK/submission-manifest.json" ]; then
  exec python3 "$KIT/tools/validate_submission.py" manifest "$WORK/submission-manifest.json" "$KIT"
fi
echo "PASS"
