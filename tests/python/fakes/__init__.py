"""Device fakes for the Python tests: peers on pseudo-terminals and local sockets."""
