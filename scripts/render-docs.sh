#!/usr/bin/env bash
# Renders the pictures of docs/ from their Graphviz sources (docs/*.dot into
# docs/*.svg, and a PNG beside each for a quick look when --png is given).
# The SVGs are committed; run this after changing a source. --check renders
# into a temporary folder and fails when a committed SVG differs from its
# source's rendering.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=write
case "${1:-}" in
  --check) mode=check ;;
  --png) mode=png ;;
  "") ;;
  *) echo "usage: $0 [--check|--png]" >&2; exit 2 ;;
esac
command -v dot >/dev/null 2>&1 || { echo "render-docs: Graphviz's dot is missing (apt-get install graphviz)" >&2; exit 1; }
status=0
for source in docs/*.dot; do
  target="${source%.dot}.svg"
  if [ "${mode}" = check ]; then
    fresh=$(mktemp)
    dot -Tsvg "${source}" >"${fresh}"
    if ! cmp -s "${fresh}" "${target}"; then
      echo "render-docs: ${target} is not the rendering of ${source}; run scripts/render-docs.sh" >&2
      status=1
    fi
    rm -f "${fresh}"
  else
    dot -Tsvg "${source}" >"${target}"
    [ "${mode}" = png ] && dot -Tpng "${source}" >"${source%.dot}.png"
  fi
done
exit "${status}"
