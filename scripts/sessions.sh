# Sourced by demo.sh and soak.sh: the folders that hold a session's named
# objects. They are in the user's runtime folder when the agents use it
# (docs/seam.md), else in /dev/shm; both are looked at.
session_parents=(/dev/shm)
if [ -n "${XDG_RUNTIME_DIR:-}" ]; then session_parents+=("${XDG_RUNTIME_DIR%/}"); fi

# remove_sessions SESSION...: removes whatever the sessions left.
remove_sessions() {
  local parent session
  for parent in "${session_parents[@]}"; do
    for session in "$@"; do rm -rf "${parent}/veltro-u$(id -u)-s${session}"; done
  done
}

# check_sessions_empty SESSION...: removes the sessions' empty folders; prints
# what is left in any other and returns 1 then.
check_sessions_empty() {
  local parent session folder left=0
  for parent in "${session_parents[@]}"; do
    for session in "$@"; do
      folder="${parent}/veltro-u$(id -u)-s${session}"
      if [ -d "${folder}" ] && ! rmdir "${folder}" 2>/dev/null; then
        echo "named objects left in ${folder}: $(ls "${folder}" | tr '\n' ' ')"
        left=1
      fi
    done
  done
  return "${left}"
}
