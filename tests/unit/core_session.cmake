# The core session over scripted downloaders and hand-fired timers: the hand-over of finished
# parts, the typed events and both shutdowns.
add_executable(test_core_session ${CMAKE_CURRENT_LIST_DIR}/core_session.cpp)
target_link_libraries(test_core_session PRIVATE kestrova_core_fakes GTest::gtest kestrova_options)
add_test(NAME test_core_session COMMAND test_core_session)
