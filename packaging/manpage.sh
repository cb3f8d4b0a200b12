#!/usr/bin/env bash
# manpage.sh HELP2MAN PROGRAM OUT.1.gz
#
# Makes the manual page of PROGRAM from its --help and --version with
# help2man; for veltro-client each command's --help follows as a section of
# its own. The page is compressed as Debian wants it (gzip -9n).
set -euo pipefail
help2man="$1" program="$2" out="$3"
name="$(basename "${program}")"
work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT

# Text as roff: a backslash is \e, and a line may not begin a request.
roff() { sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"; }

case "${name}" in
  veltroruvevuri) summary="host-side channel agent of a hosted-desktop communications client" ;;
  veltro-client) summary="talk to the channel agent of a session, as a client application does" ;;
  *) echo "manpage.sh: no summary for ${name}" >&2; exit 2 ;;
esac

include="${work}/include"
if [ "${name}" = veltro-client ]; then
  # The commands, as its help lists them.
  commands="$("${program}" --help | awk '/^Subcommands:/ {on = 1; next} on && /^  [a-z]/ {print $1} on && /^$/ {on = 0}')"
  [ -n "${commands}" ] || { echo "manpage.sh: ${name} --help lists no command" >&2; exit 1; }
  {
    echo "[COMMANDS]"
    for command in ${commands}; do
      echo ".SS ${command}"
      echo ".nf"
      "${program}" "${command}" --help | roff
      echo ".fi"
    done
  } > "${include}"
else
  : > "${include}"
fi
cat >> "${include}" <<'SEE'
[SEE ALSO]
.BR veltroruvevuri (1),
.BR veltro\-client (1);
the operating guide, /usr/share/doc/veltro/docs/operating.md, and the
command reference, /usr/share/doc/veltro/tools/veltro\-client/README.md
(under the prefix the package was installed in).
SEE

"${help2man}" --no-info --no-discard-stderr --name "${summary}" --include "${include}" \
  --output "${work}/page.1" "${program}"
gzip -9n < "${work}/page.1" > "${out}.tmp"
mv "${out}.tmp" "${out}"
