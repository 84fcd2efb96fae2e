# Injected after project(kestrova) by fuzz/run.sh (CMAKE_PROJECT_kestrova_INCLUDE): the fuzz
# targets join the build once the top-level file has defined every kestrova library. The path is
# baked in now, as deferred arguments are otherwise expanded only when the call runs.
cmake_language(EVAL CODE
  "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL include [[${CMAKE_CURRENT_LIST_DIR}/targets.cmake]])")
