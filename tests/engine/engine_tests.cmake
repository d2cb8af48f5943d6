# The playout steering alone: its module and the FIFOs it works on.
test_binary(cplayout_test "engine_cplayout;engine_cbuffer;engine_cbuffer_mutex")
# Tests of the call engine, linking the whole engine library.
engine_test(ccommunicator_start_test)
engine_test(ccommunicator_call_test)

# A call engine as a process, for the two-endpoint tests.
add_executable(engine_peer engine_peer.cpp)
target_link_libraries(engine_peer PRIVATE engine Gsm::shared)
intercom_warnings(engine_peer)
# Thread creation, codec state creation and device close failing on demand.
engine_test(ccommunicator_seam_test -Wl,--wrap=pthread_create -Wl,--wrap=gsm_create -Wl,--wrap=snd_pcm_close)

# Two engine processes in two network namespaces.
engine_test(two_endpoint_test)
target_compile_definitions(two_endpoint_test PRIVATE ENGINE_PEER_PATH="$<TARGET_FILE:engine_peer>")
add_dependencies(two_endpoint_test engine_peer)
