# The source revision the programs were built from, for their --version line:
# `git describe` of the source tree when it is a git checkout, taken when the
# build folder is configured. A new commit or checkout configures again.
find_package(Git QUIET)
set(QEN_SOURCE_REVISION "built outside git")
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} describe --tags --always --dirty
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE QEN_GIT_DESCRIBE
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE QEN_GIT_RESULT
    ERROR_QUIET)
  if(QEN_GIT_RESULT EQUAL 0 AND QEN_GIT_DESCRIBE)
    set(QEN_SOURCE_REVISION "git ${QEN_GIT_DESCRIBE}")
    execute_process(
      COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE QEN_GIT_DIR
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
    # Moved on every commit, checkout and reset of this work tree.
    if(EXISTS "${QEN_GIT_DIR}/logs/HEAD")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QEN_GIT_DIR}/logs/HEAD")
    endif()
  endif()
endif()

set(QEN_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_version.h.in ${QEN_GENERATED_DIR}/build_version.h @ONLY)

# The --version line of every program: "NAME VERSION (REVISION)".
add_library(qen_build_version INTERFACE)
target_include_directories(qen_build_version INTERFACE ${QEN_GENERATED_DIR})
