#!/usr/bin/env bash
# Runs the benchmark harness (kelm_bench in the build directory) against a
# PostgreSQL 15 of its own: a cluster made by initdb in a temporary directory,
# owned by an unprivileged user when run as root, listening on a free loopback
# port with its unix socket inside that directory, stopped and removed at the
# end whatever happens. PostgreSQL keeps its default durability (fsync=on,
# synchronous_commit=on), which matches what SQLite's synchronous=NORMAL gives
# in the rollback-journal mode the server uses: every commit is synced.
#
# Usage: bench/run_bench.sh BUILD_DIR [full|small] [kelm_bench arguments...]
set -euo pipefail

usage="usage: bench/run_bench.sh BUILD_DIR [full|small] [kelm_bench arguments...]"
build=$(cd "${1:?$usage}" && pwd)
scale=${2:-full}
shift $(( $# < 2 ? $# : 2 ))
case "$scale" in full|small) ;; *) echo "$usage" >&2; exit 2 ;; esac
root=$(cd "$(dirname "$0")/.." && pwd)
pgbin=${PGBIN:-/usr/lib/postgresql/15/bin}
bench=$build/kelm_bench

[ -x "$bench" ] || { echo "run_bench: $bench is not built" >&2; exit 1; }
[ -x "$pgbin/initdb" ] || { echo "run_bench: no PostgreSQL 15 in $pgbin (scripts/bootstrap bench installs it)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kelmbench-XXXXXX")
pgdata=$work/pg
as_pg=()

cleanup() {
  if [ -f "$pgdata/postmaster.pid" ]; then
    "${as_pg[@]}" "$pgbin/pg_ctl" -D "$pgdata" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# PostgreSQL refuses to run as root: then it runs as a system user of its own.
if [ "$(id -u)" -eq 0 ]; then
  pguser=kelmbench
  id "$pguser" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$pguser"
  as_pg=(runuser -u "$pguser" --)
fi
chmod 711 "$work"
mkdir -m 700 "$pgdata" "$work/pgrun"
[ ${#as_pg[@]} -eq 0 ] || chown "$pguser" "$pgdata" "$work/pgrun"

# A fresh password for this run, handed over in files and the environment,
# never on a command line.
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
pwfile=$work/pgrun/password
( umask 077; printf '%s\n' "$password" > "$pwfile" )
[ ${#as_pg[@]} -eq 0 ] || chown "$pguser" "$pwfile"
if ! "${as_pg[@]}" "$pgbin/initdb" -D "$pgdata" -U kelmbench --pwfile="$pwfile" --auth=scram-sha-256 \
       -E UTF8 --locale=C >"$work/initdb.log" 2>&1; then
  cat "$work/initdb.log" >&2
  exit 1
fi
rm -f "$pwfile"

# TLS for the handshake rows: a throwaway certificate made now, readable by
# PostgreSQL's user alone. Every other row connects with sslmode=disable.
( cd "$work/pgrun" && umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -days 1 -subj /CN=localhost -keyout server.key -out server.crt >/dev/null 2>&1 )
[ ${#as_pg[@]} -eq 0 ] || chown "$pguser" "$work/pgrun/server.key" "$work/pgrun/server.crt"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
connections=$("$bench" --scale="$scale" --print-pg-max-connections)
if ! "${as_pg[@]}" "$pgbin/pg_ctl" -D "$pgdata" -l "$work/pgrun/pg.log" -w -t 120 \
       -o "-c listen_addresses=127.0.0.1 -p $port -k $work/pgrun -c max_connections=$connections -c ssl=on \
           -c ssl_cert_file=$work/pgrun/server.crt -c ssl_key_file=$work/pgrun/server.key" \
       start >/dev/null; then
  cat "$work/pgrun/pg.log" >&2
  exit 1
fi
pgpid=$(head -n 1 "$pgdata/postmaster.pid")

mkdir -p "$root/bench/results"
PGPASSWORD=$password "$bench" --scale="$scale" --work="$work" \
  --pg="host=127.0.0.1 port=$port user=kelmbench dbname=postgres sslmode=disable" --pg-pid="$pgpid" \
  --pgbench="$pgbin/pgbench" --out="$root/bench/results/latest.md" "$@"

# The DB-API case: the Python client's worker threads committing on one file.
{ echo; python3 "$root/bench/dbapi_commits.py" "$build"; } | tee -a "$root/bench/results/latest.md"

# Python's executemany through the kelm client beside local sqlite3, added
# to the same table file (bench/python_executemany.py).
python3 "$root/bench/python_executemany.py" "$build" --runs="$([ "$scale" = small ] && echo 3 || echo 5)" \
  --out="$root/bench/results/latest.md"

# The cluster's rows: a replicated database of three nodes beside a single
# server's file, W2 and W4 (bench/cluster_bench.cc), added to the same file.
cluster_scale=()
[ "$scale" = small ] && cluster_scale=(--rows=10000 --runs=1 --queries=1000 --seconds=2)
"$build/kelm_cluster_bench" --work="$work" --out="$root/bench/results/latest.md" "${cluster_scale[@]}"
