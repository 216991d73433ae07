#!/bin/sh
# A Claude Code SessionStart hook: hands the new session the resume brief of
# this project's tenant, read from the velk daemon over its loopback RPC.
#
# Output is the hook JSON whose additionalContext Claude Code adds to the
# session; with no open thread it prints nothing. It never fails a session:
# whatever goes wrong, it exits 0 and says why on stderr.
#
# It reads the settings the server reads (VELK_DATA_DIR, VELK_TENANT_ID, the
# project's .velk-tenant, tenant_id of ~/.velk/config.json, VELK_API_KEY) and
# finds the server beside it in build/, or where VELK_SERVER says.
set -u

here=$(cd "$(dirname "$0")" && pwd)
server=${VELK_SERVER:-$here/../build/velk-mcp-server}
project=${CLAUDE_PROJECT_DIR:-.}

say() { echo "velk session-start hook: $*" >&2; }

json_escape() { printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g'; }

data_dir() {
  dir=${VELK_DATA_DIR:-$HOME/.velk/data}
  case $dir in
    "~") dir=$HOME ;;
    "~"/*) dir=$HOME/${dir#"~"/} ;;
  esac
  # The daemon names its endpoint file after the resolved directory.
  (cd "$project" && realpath -m -- "$dir")
}

# The server's order: VELK_TENANT_ID, .velk-tenant, ~/.velk/config.json;
# empty means the default tenant.
tenant() {
  if [ -n "${VELK_TENANT_ID:-}" ]; then
    printf '%s' "$VELK_TENANT_ID"
  elif [ -f "$project/.velk-tenant" ] && [ -n "$(tr -d ' \t\r\n' <"$project/.velk-tenant")" ]; then
    sed 's/^[[:space:]]*//; s/[[:space:]]*$//' "$project/.velk-tenant" | sed '/^$/d'
  elif [ -f "$HOME/.velk/config.json" ]; then
    sed -n 's/.*"tenant_id"[[:space:]]*:[[:space:]]*"\([^"\\]*\)".*/\1/p' "$HOME/.velk/config.json"
  fi
}

# One tool call through a server process, which finds the daemon of the data
# directory or starts it (and it then stays until it has been idle a while).
start_daemon() {
  key=""
  [ -n "${VELK_API_KEY:-}" ] && key="\"api_key\": \"$(json_escape "$VELK_API_KEY")\""
  printf '%s\n' \
    '{"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "velk-session-start-hook", "version": "1"}}}' \
    '{"jsonrpc": "2.0", "method": "notifications/initialized"}' \
    "{\"jsonrpc\": \"2.0\", \"id\": 2, \"method\": \"tools/call\", \"params\": {\"name\": \"stats\", \"arguments\": {$key}}}" |
    (cd "$project" && "$server") >/dev/null 2>&1
}

# The daemon's reply to "resume", or nothing when no daemon answers. The
# token goes to curl on its input, never on its command line, where other
# users could read it.
ask_daemon() {
  endpoint=$dir.daemon.json
  [ -r "$endpoint" ] || return 1
  url=$(sed -n 's/^  "url": "\(http:\/\/127\.0\.0\.1:[0-9]*\)",$/\1/p' "$endpoint")
  token=$(sed -n 's/^  "token": "\([0-9a-f]*\)",$/\1/p' "$endpoint")
  [ -n "$url" ] && [ -n "$token" ] || return 1
  printf 'header = "X-Daemon-Token: %s"\n' "$token" |
    curl --silent --fail --max-time 10 --config - \
      --header 'Content-Type: application/json' \
      --data-binary "{\"method\": \"resume\", \"kwargs\": {\"tenant_id\": \"$(json_escape "$name")\"}}" \
      "$url/rpc"
}

if ! command -v curl >/dev/null; then
  say "curl is not installed"
  exit 0
fi
dir=$(data_dir)
name=$(tenant)
reply=$(ask_daemon) || { start_daemon; reply=$(ask_daemon); } || {
  say "no velk daemon answers for $dir (VELK_MODE=embedded runs none)"
  exit 0
}
# The brief is the reply's last member, a JSON string: it goes on as it is.
brief=$(printf '%s' "$reply" | sed -n 's/^{"ok": true, "result": \(".*"\)}$/\1/p')
if [ -z "$brief" ]; then
  say "the daemon answered: $reply"
  exit 0
fi
[ "$brief" = '""' ] && exit 0
printf '{"hookSpecificOutput": {"hookEventName": "SessionStart", "additionalContext": %s}}\n' "$brief"
