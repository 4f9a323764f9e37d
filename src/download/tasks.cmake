# Download tasks: naming rules, formatters, the task list's commands and the video downloader's
# events.
add_library(kestrova_tasks STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Naming.h
  ${CMAKE_CURRENT_LIST_DIR}/Naming.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Formatters.h
  ${CMAKE_CURRENT_LIST_DIR}/Formatters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProgressDelegate.h
  ${CMAKE_CURRENT_LIST_DIR}/ProgressDelegate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TaskManager.h
  ${CMAKE_CURRENT_LIST_DIR}/TaskManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TaskEvents.cpp)
target_include_directories(kestrova_tasks PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kestrova_tasks
  PUBLIC kestrova_engine_qt kestrova_common Qt6::Widgets kestrova_options)
