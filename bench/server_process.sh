# Shared by the benchmark scripts that run the built server (sourced, not run): a free loopback
# port, and the server started in a folder with its console on file descriptor 3.
#
#   port=$(free_port)
#   start_server <build folder> <server folder> <port> <work folder>   # sets server_pid
#   echo stop >&3
#   stop_server                                                         # at clean-up, any state

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Standard output and error go to <work folder>/server.out; the console is a fifo beside it.
start_server() {
    local build=$1 folder=$2 port=$3 work=$4
    mkfifo "$work/server.in"
    (cd "$folder" && exec "$build/KelvoWorldServer" --port "$port" --query_port $((port + 1)) --offline 1 \
        < "$work/server.in" > "$work/server.out" 2>&1) &
    server_pid=$!
    exec 3> "$work/server.in"
}

# Stops the server start_server started, if any: "stop" on its console, ten seconds to close, then
# SIGTERM. Safe at any point of a clean-up (the console may already be closed).
stop_server() {
    [ -n "${server_pid:-}" ] || return 0
    echo stop >&3 2> /dev/null || true
    exec 3>&- || true
    for _ in $(seq 100); do kill -0 "$server_pid" 2> /dev/null || break; sleep 0.1; done
    kill "$server_pid" 2> /dev/null || true
}
