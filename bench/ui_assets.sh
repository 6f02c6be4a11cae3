#!/usr/bin/env bash
# Size of the built front end as embedded (brotli quality 11) with the largest modules of its
# bundle. Run on demand (not in CI):  bench/ui_assets.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root/ui"
exec npm run --silent bench:assets
