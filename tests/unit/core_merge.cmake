# The merge list with a hand-driven timer and real joiner runs: order, one at a time, the pause,
# outcomes, and the close.
add_executable(test_core_merge ${CMAKE_CURRENT_LIST_DIR}/core_merge.cpp)
target_link_libraries(test_core_merge PRIVATE kestrova_core_fakes kestrova_site GTest::gtest
  kestrova_options)
target_compile_definitions(test_core_merge PRIVATE JOINER_BUILD_DIR="$<TARGET_FILE_DIR:flvbind>")
add_dependencies(test_core_merge flvbind kestrova_flvlib)
add_test(NAME test_core_merge COMMAND test_core_merge)
