#!/usr/bin/env bash
# The whole loop on a large tree, side by side with git on the same files:
# checkout from a loopback `trov serve` against `git clone` from `git daemon`;
# the first new (which records), sync (which pushes) and land of the whole
# tree against `git add -A`, `git commit` and `git push`; a one-file edit
# recorded, synced and landed against `git commit -a` and `git push`. Each step runs once per
# round (ROUNDS, default 1); prints seconds and peak memory (MiB) per step,
# and the server's peak so far.
#   bench/loop_vs_git.sh TREE [TROV]     TREE: a folder of files (e.g. the one
#   bench/kernel-setup unpacks); TROV: the trov executable (build-rel/trov)
set -euo pipefail
tree="$(cd "$1" && pwd)"
trov="$(realpath "${2:-build-rel/trov}")"
rounds="${ROUNDS:-1}"
work="$(mktemp -d /tmp/trov-loop-XXXXXX)"
trap 'kill $serve_pid $daemon_pid 2>/dev/null || true; rm -rf "$work"' EXIT
export TROV_HOME="$work/home" TROV_TOKEN_STORE=file TROV_NO_UPDATE_CHECK=1 TROV_NO_UPDATE_HINT=1
export GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@e GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@e

serve_peak() { grep VmHWM "/proc/$serve_pid/status" | awk '{print int($2/1024)}'; }

step() {  # name, then the command: prints "name seconds peak-MiB serve-peak-so-far-MiB"
  local name="$1"; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$work/out" 2>"$work/err" || { echo "$name failed:"; tail -5 "$work/err"; exit 1; }
  read -r secs kib <"$work/time"
  printf '%-28s %8.2f s %8.0f MiB   serve %6s MiB\n' "$name" "$secs" "$((kib / 1024))" "$(serve_peak)"
}

files=$(find "$tree" -type f | wc -l)
size=$(du -sm "$tree" | cut -f1)
echo "tree: $files files, $size MiB"

token=$("$trov" serve init --data "$work/data" --admin ann 2>&1 | grep -o 'trov_[A-Za-z0-9_-]\{43\}' | head -1)
"$trov" serve --data "$work/data" --listen 127.0.0.1:0 2>"$work/serve.err" &
serve_pid=$!
for _ in $(seq 100); do port=$(grep -o '://127\.0\.0\.1:[0-9]*' "$work/serve.err" | head -1 | cut -d: -f3) && [ -n "$port" ] && break; sleep 0.1; done
"$trov" login "http://127.0.0.1:$port" --token "$token" >/dev/null
gport=$((port + 1))
git init -q --bare "$work/srv.git"
git daemon --reuseaddr --listen=127.0.0.1 --port=$gport --base-path="$work" --export-all --enable=receive-pack "$work" 2>/dev/null &
daemon_pid=$!
sleep 0.5

for r in $(seq "$rounds"); do
  echo "round $r"
  "$trov" project create "p$r" >/dev/null
  (cd "$work" && "$trov" checkout "p$r" "w$r" >/dev/null)
  cp -a "$tree/." "$work/w$r/"
  cd "$work/w$r"
  step "trov new (records all)" "$trov" new all
  step "trov sync (pushes)" "$trov" sync
  step "trov land" "$trov" land
  mkdir -p "$work/g$r" && cp -a "$tree/." "$work/g$r/" && cd "$work/g$r" && git init -q
  step "git add -A" git add -A
  step "git commit" git commit -qm all
  step "git push" git push -q "git://127.0.0.1:$gport/srv.git" "HEAD:refs/heads/r$r"
  cd "$work"
  step "trov checkout" "$trov" checkout "p$r" "c$r"
  step "git clone" git clone -q -b "r$r" "git://127.0.0.1:$gport/srv.git" "k$r"
  # Both leave out what the tree's ignore files name: the two must agree.
  got=$(find "$work/c$r" -path "$work/c$r/.trov" -prune -o -type f -print | wc -l)
  want=$(find "$work/k$r" -path "$work/k$r/.git" -prune -o -type f -print | wc -l)
  [ "$got" -eq "$want" ] || { echo "the checkout holds $got files, the clone $want"; exit 1; }
  f=$(cd "$work/w$r" && find . -path ./.trov -prune -o -type f -name '*.c' -print -quit)
  echo "// edit $r" >>"$work/w$r/$f"
  echo "// edit $r" >>"$work/g$r/$f"
  cd "$work/w$r"
  step "trov new (records edit)" "$trov" new edit
  step "trov sync (edit)" "$trov" sync
  step "trov land (edit)" "$trov" land
  cd "$work/g$r"
  step "git commit -a (edit)" git commit -qam edit
  step "git push (edit)" git push -q "git://127.0.0.1:$gport/srv.git" "HEAD:refs/heads/r$r"
done
echo "serve peak: $(serve_peak) MiB"
