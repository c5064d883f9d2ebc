# The agent on a real Pacemaker cluster beside the engine's own Apache agent:
# a killed or hung server to a new server's first answer, and a node
# powered off to the group answering elsewhere.  The driver script starts
# and stops its clusters itself (root and namespaces needed).
add_executable(pcmk_answer_wait ${CMAKE_CURRENT_LIST_DIR}/pcmk_answer_wait.cc)
target_link_libraries(pcmk_answer_wait PRIVATE bench_support)
configure_file(${CMAKE_CURRENT_LIST_DIR}/pcmk_cluster_bench.sh.in
  ${CMAKE_CURRENT_BINARY_DIR}/pcmk_cluster_bench @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
add_executable(pcmk_api_bench ${CMAKE_CURRENT_LIST_DIR}/pcmk_api_bench.cc)
target_link_libraries(pcmk_api_bench PRIVATE bench_support orva_pcmk)
