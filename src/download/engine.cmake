# The multi-item downloader engine (standard C++, libcurl, threads) and its Qt event dispatcher.
add_library(kestrova_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/DownloadTypes.h
  ${CMAKE_CURRENT_LIST_DIR}/DataStream.h
  ${CMAKE_CURRENT_LIST_DIR}/DataStream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EventDispatcher.h
  ${CMAKE_CURRENT_LIST_DIR}/ThreadDispatcher.h
  ${CMAKE_CURRENT_LIST_DIR}/ThreadDispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MultiDownLoader.h
  ${CMAKE_CURRENT_LIST_DIR}/MultiDownLoader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EngineCore.h
  ${CMAKE_CURRENT_LIST_DIR}/Transfer.cpp)
target_include_directories(kestrova_engine PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kestrova_engine
  PUBLIC kestrova_options Threads::Threads
  PRIVATE PkgConfig::CURL)
set_target_properties(kestrova_engine PROPERTIES AUTOMOC OFF)

add_library(kestrova_engine_qt STATIC
  ${CMAKE_CURRENT_LIST_DIR}/QtDispatcher.h
  ${CMAKE_CURRENT_LIST_DIR}/QtDispatcher.cpp)
target_link_libraries(kestrova_engine_qt PUBLIC kestrova_engine Qt6::Core kestrova_options)
