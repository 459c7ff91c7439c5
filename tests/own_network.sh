#!/bin/sh
# Runs COMMAND in a network namespace of its own, whose only interface is its
# own loopback. The tests that listen on the port of the build's test settings
# (the launcher's update service URL is compiled in) each get that port to
# themselves this way, so they run side by side. X clients still reach the
# run's Xvfb through its socket file in /tmp/.X11-unix (only the abstract
# socket belongs to a network namespace). Needs root (CI); tests/CMakeLists.txt
# uses it only where the probe at configure time succeeded, and runs those tests
# alone otherwise.
#   tests/own_network.sh COMMAND [ARGS...]
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' own_network "$@"
