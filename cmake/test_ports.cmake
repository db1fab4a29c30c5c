# Loopback ports the tests serve or hold. Each build folder gets its own block
# of five, derived from the folder's path and kept below Linux's ephemeral
# range (32768 and up), so two test runs of different build folders on one
# machine never collide and no outgoing connection takes one by chance.
# Any of them can be set by hand (-D...=<port>).
string(MD5 path_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${path_hash}" 0 6 path_hash)
math(EXPR test_port_base "20000 + (0x${path_hash} % 2500) * 5")
math(EXPR p1 "${test_port_base} + 1")
math(EXPR p2 "${test_port_base} + 2")
math(EXPR p3 "${test_port_base} + 3")
math(EXPR p4 "${test_port_base} + 4")
set(QUILLMERE_TEST_ORIGIN_PORT ${test_port_base} CACHE STRING "Port of the test variant's web origin")
set(QUILLMERE_TEST_FEED_PORT ${p1} CACHE STRING "Port of the test variant's update feed")
set(QUILLMERE_TEST_RELEASE_PORT ${p2} CACHE STRING "Port of the test variant's release host")
set(QUILLMERE_TEST_MODEL_SERVER_PORT ${p3} CACHE STRING "Port of the test variant's model server")
set(TESSIVAULT_TEST_MGMT_PORT ${p4} CACHE STRING
    "Port of the setup wizard and management API in the drive program's test variant")
