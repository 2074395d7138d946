# The remote checks shared by both drivers: a full visit by a loopback
# caller with the bytes it receives, and a hang-up in the middle of a
# screen. Needs $driver (INTERNAL or FOSSIL) and lib.bash.
# --- a full visit, byte for byte where it matters ---------------------------
d=$work/visit
remote_demo "$d" 1 "$driver"
visit_script >"$work/visit.script"
start_caller "$work/visit.script" "$work/visit.rec"
run_headless "$d" MCHURCH_COM1=tcp:127.0.0.1:$caller_port MCHURCH_SEED=3
wait "$caller_pid" || fail "caller script: $(cat "$work/caller.err")"
expect_eq "exit code" 0 "$door_code"

# The entrance as the caller's terminal receives it: a form feed for the
# clear, the colour codes as ANSI sequences, the texts.
printf '\f\e[0;31m  MurkVale Church\e[1;32m  Ver1.0\r\n-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-\r\n  You are wondering through the forest one day when you find\r\n  a path that has weeds grown over it.  You follow this path\r\n  for quite a ways when you stumble upon an old building.  As\r\n  you walk up to the building, you notice a sign hanging above\r\n  the door.  The sign reads "\e[1;31mM\e[1;30murk\e[1;31mV\e[1;30male \e[1;31mC\e[1;30mhurch\e[1;32m." \r\n\r\n      (\e[1;33mE\e[1;32m)nter \e[0;31mMurkVale Church\e[1;32m.\r\n      (\e[1;33mT\e[1;32m)urn and go back to town!\r\n\r\n  What will it be \e[0;34mSir Galen\e[1;32m ?' >"$work/entrance.expected"
od -An -tx1 -v "$work/visit.rec" | tr -d ' \n' | grep -qF "$(od -An -tx1 -v "$work/entrance.expected" | tr -d ' \n')" ||
  fail "the entrance bytes differ from what the caller received"
grep -qaF "I'll give... 250" "$work/visit.rec" || fail "the typed amount was not echoed"
grep -qaF "Returning" "$work/visit.rec" && fail "a kick-off message without F10"
expect_eq "gold after giving" 14750 "$(record_i32 "$d/PLAYER.DAT" 0 109)"
expect_eq "pot" "$(printf '10250\r\n')" "$(cat "$d/MRKPOOR.POT")"

# The same entrance on a ,utf8 line: the clear goes out as erase and home
# (ESC [ 2 J ESC [ H), the rest byte for byte; no form feed at all.
d=$work/utf8
remote_demo "$d" 1 "$driver"
printf 'wait Galen\\e[1;32m ?\nhangup\n' >"$work/utf8.script"  # the entrance's last bytes
start_caller "$work/utf8.script" "$work/utf8.rec"
run_headless "$d" "MCHURCH_COM1=tcp:127.0.0.1:$caller_port,utf8" MCHURCH_SEED=3
wait "$caller_pid" || fail "caller script (utf8): $(cat "$work/caller.err")"
sed 's/\f/\x1b[2J\x1b[H/' "$work/entrance.expected" >"$work/entrance.utf8"
od -An -tx1 -v "$work/utf8.rec" | tr -d ' \n' | grep -qF "$(od -An -tx1 -v "$work/entrance.utf8" | tr -d ' \n')" ||
  fail "the entrance bytes on a ,utf8 line differ from what the caller received"
grep -qaF $'\f' "$work/utf8.rec" && fail "a form feed reached the ,utf8 caller"

# --- the caller hangs up at the pause after a promise -------------------------
# A prayer for hit points and a confession: what the caller was told he
# gets is in the record the door saves when the line goes at the pause.
cat >"$work/prayer.script" <<'SCRIPT'
wait What will it be
send E
wait What will it be
send L
wait What will it be
send L
wait you like me to pray for?
send 5\r
wait Press any key
hangup
SCRIPT
cat >"$work/confess.script" <<'SCRIPT'
wait What will it be
send E
wait What will it be
send C
wait <------------------------------------------------>
send so many sins\r
wait Press any key
hangup
SCRIPT
for what in prayer confess; do
  d=$work/$what
  remote_demo "$d" 1 "$driver"
  start_caller "$work/$what.script" "$work/$what.rec"
  run_headless "$d" MCHURCH_COM1=tcp:127.0.0.1:$caller_port MCHURCH_SEED=3
  wait "$caller_pid" || fail "caller script ($what): $(cat "$work/caller.err")"
  expect_eq "exit code after hanging up at the $what's pause" 0 "$door_code"
done
gain=$(tr -d '\000-\037' <"$work/prayer.rec" | grep -ao 'I will grant you\[[0-9;]*m [0-9]*' | grep -o '[0-9]*$')
expect_eq "hit points after hanging up at the prayer's pause" "$((140 + ${gain:-0}))" \
  "$(record_i16 "$work/prayer/PLAYER.DAT" 0 72)"
expect_eq "gold after the candle" 5000 "$(record_i32 "$work/prayer/PLAYER.DAT" 0 109)"
expect_eq "hit points after hanging up at the confession's pause" 180 \
  "$(record_i16 "$work/confess/PLAYER.DAT" 0 72)"
grep -qaF "so many sins" "$work/confess/LOGNOW.TXT" || fail "the confession is not in the news"

# --- the caller hangs up in the middle of a screen --------------------------
d=$work/hangup
remote_demo "$d" 1 "$driver"
cat >"$work/hangup.script" <<'SCRIPT'
wait What will it be
send E
wait You step inside
hangup
SCRIPT
start_caller "$work/hangup.script" "$work/hangup.rec"
run_headless "$d" MCHURCH_COM1=tcp:127.0.0.1:$caller_port &
door_pid=$!
wait "$caller_pid" || true  # the caller has hung up
hung_up=$(date +%s%N)
wait "$door_pid"
elapsed_ms=$((($(date +%s%N) - hung_up) / 1000000))
door_code=$(cat "$d/door.code" 2>/dev/null || echo 0)
expect_eq "exit code after hang-up" 0 "$door_code"
expect_eq "offset 155 after hang-up" 0 "$(record_u8 "$d/PLAYER.DAT" 0 155)"
expect_eq "offset 170 after hang-up" 0 "$(record_u8 "$d/PLAYER.DAT" 0 170)"
expect_eq "drop file lines" 14 "$(grep -c $'\r$' "$d/INFO.1")"
# The kit waits 1000 ms after its message before it ends.
echo "door ended ${elapsed_ms} ms after the hang-up"


# --- a hostile caller: random bytes, faster than the door reads ------------
d=$work/flood
remote_demo "$d" 1 "$driver"
cp "$d/PLAYER.DAT" "$work/players.before"
cat >"$work/flood.script" <<'SCRIPT'
wait What will it be
random 200000 12345
sleep 200
hangup
SCRIPT
start_caller "$work/flood.script" "$work/flood.rec"
run_headless "$d" MCHURCH_COM1=tcp:127.0.0.1:$caller_port MCHURCH_SEED=9
wait "$caller_pid" || true
expect_eq "exit code after the flood" 0 "$door_code"
expect_eq "PLAYER.DAT size after the flood" "$(stat -c %s "$work/players.before")" \
  "$(stat -c %s "$d/PLAYER.DAT")"
expect_eq "other records after the flood" "$(tail -c +237 "$work/players.before" | od -An -tx1)" \
  "$(tail -c +237 "$d/PLAYER.DAT" | od -An -tx1)"
expect_eq "drop file lines after the flood" 14 "$(grep -c $'\r$' "$d/INFO.1")"
