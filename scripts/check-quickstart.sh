#!/usr/bin/env bash
# check-quickstart.sh: runs the README's "Quick start from the installed
# packages" as written, so that it cannot break without a test failing.
#
# The section's shell blocks run in order, line by line, in a copy of this
# tree (as on a fresh clone: no build folder, the default generator), with
# two stand-ins so that the machine is left as it was: `sudo` runs its
# command, and `apt install ./X.deb ...` unpacks the packages into a scratch
# root (dpkg-deb -x) instead of the system, where the other paths of the
# blocks (/usr/...) are then looked for. The user's part runs with a scratch
# home and a session of its own. Every command must succeed; `veltro-client
# status` must show an agent that runs.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir="$(pwd)"
scratch="$(mktemp -d)"
session="quickstart$$"
cleanup() {
  # An agent the blocks left running ends with the scratch folder.
  if [ -x "${scratch}/root/usr/bin/veltro-client" ]; then
    HOME="${scratch}/home" VELTRO_SESSION="${session}" \
      "${scratch}/root/usr/bin/veltro-client" shutdown --client Parlox > /dev/null 2>&1 || true
  fi
  rm -rf "${scratch}" /dev/shm/veltro-u"$(id -u)"-s"${session}"
}
trap cleanup EXIT
fail() { echo "quick start: FAIL: $*" >&2; exit 1; }

# The section's ```sh blocks, their lines with the comments left off.
blocks="$(awk '
  /^## / { on = ($0 == "## Quick start from the installed packages"); next }
  on && /^```sh$/ { code = 1; next }
  on && /^```$/ { code = 0; next }
  on && code { sub(/[ \t]+#.*$/, ""); if ($0 != "") print }
' README.md)"
[ -n "${blocks}" ] || fail "README.md has no section \"Quick start from the installed packages\" with shell blocks"
grep -q 'cmake -B' <<<"${blocks}" || fail "the quick start builds nothing (no 'cmake -B')"
grep -q 'veltro-client launch' <<<"${blocks}" || fail "the quick start launches no agent"

# The tree as a fresh clone has it: the tracked files and the new ones, no build.
mkdir -p "${scratch}/clone" "${scratch}/root" "${scratch}/home" "${scratch}/bin"
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' file; do
  [ -e "${file}" ] && printf '%s\0' "${file}"
done | tar -C "${source_dir}" --null -T - -cf - | tar -C "${scratch}/clone" -xf -

cat > "${scratch}/bin/sudo" <<'EOF'
#!/usr/bin/env bash
exec "$@"
EOF
cat > "${scratch}/bin/apt" <<EOF
#!/usr/bin/env bash
# apt install ./X.deb ...: unpacked into the scratch root, not installed.
[ "\$1" = install ] || { echo "apt stand-in: only 'install' of package files" >&2; exit 2; }
shift
for deb in "\$@"; do
  case "\${deb}" in -*) continue ;; esac
  [ -f "\${deb}" ] || { echo "apt stand-in: no package file \${deb}" >&2; exit 100; }
  dpkg-deb -x "\${deb}" "${scratch}/root"
done
EOF
chmod +x "${scratch}/bin/sudo" "${scratch}/bin/apt"

# Paths of the installed system, in the scratch root.
script="$(sed -E "s#(^|[ (=])/usr/#\\1${scratch}/root/usr/#g" <<<"${blocks}")"
echo "quick start: running, in a copy of the tree:"
sed 's/^/  /' <<<"${blocks}"
(
  cd "${scratch}/clone"
  export PATH="${scratch}/bin:${scratch}/root/usr/bin:${PATH}"
  export HOME="${scratch}/home" VELTRO_SESSION="${session}"
  unset XDG_DATA_HOME XDG_RUNTIME_DIR VELTRO_SOCKBRIDGE_CONFIG
  while IFS= read -r line; do
    echo "quick start: \$ ${line}"
    bash -euo pipefail -c "${line}" || fail "'${line}' exited with $?"
  done <<<"${script}"
) || exit 1

status="$(HOME="${scratch}/home" VELTRO_SESSION="${session}" \
  "${scratch}/root/usr/bin/veltro-client" status --client Parlox 2>&1 || true)"
# The blocks end with the agent's shutdown: none runs now.
grep -qF "no agent of client Parlox runs" <<<"${status}" || fail "an agent still runs after the quick start: ${status}"
echo "quick start: passed"
