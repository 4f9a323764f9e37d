# The process's rate limit: its bucket and limited transfers. They join the engine's test program,
# so that scripts/tsan runs them with the rest of the engine.
if(TARGET test_download)
  target_sources(test_download PRIVATE ${CMAKE_CURRENT_LIST_DIR}/download_ratelimit.cpp)
endif()
if(TARGET test_cli)
  target_sources(test_cli PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cli_ratelimit.cpp)
endif()
if(TARGET test_cli_site)
  target_sources(test_cli_site PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cli_site_ratelimit.cpp)
endif()
