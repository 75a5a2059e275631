// The gateway end to end on loopback: added with the tests of its connections.
