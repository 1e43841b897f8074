# platform/ knows nothing of the product: a production file under platform/ includes project
# headers of platform/ only. Test files (names with "_test", files under a testing/ folder) may in
# addition include tests/support/. Headers generated in the build are named in kGenerated.
#
#   cmake -DSOURCE_DIR=<repository> -P tests/layout/platform_includes.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<repository> -P platform_includes.cmake")
endif()

# Made when configuring or building, found on the build's include path.
set(kGenerated ostrel_version.h records.pb.h)
# An angle include of one of these folders is a project header too.
file(GLOB top_entries LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
set(project_dirs)
foreach(entry IN LISTS top_entries)
  if(IS_DIRECTORY ${SOURCE_DIR}/${entry} AND NOT entry MATCHES "^(\\.|build$)")
    list(APPEND project_dirs ${entry})
  endif()
endforeach()

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/platform/*.h ${SOURCE_DIR}/platform/*.hpp ${SOURCE_DIR}/platform/*.inc
     ${SOURCE_DIR}/platform/*.c ${SOURCE_DIR}/platform/*.cc ${SOURCE_DIR}/platform/*.cpp)
list(SORT files)
set(bad 0)
set(checked 0)
foreach(f IN LISTS files)
  get_filename_component(name ${f} NAME)
  set(test_file FALSE)
  if(name MATCHES "_test" OR f MATCHES "/testing/")
    set(test_file TRUE)
  endif()
  file(STRINGS ${SOURCE_DIR}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  math(EXPR checked "${checked} + 1")
  foreach(line IN LISTS lines)
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(path ${CMAKE_MATCH_1})
    elseif(line MATCHES "#[ \t]*include[ \t]*<([^/>]+)/[^>]*>")
      # <dir/...>: the project's only when dir is one of the repository's folders.
      list(FIND project_dirs ${CMAKE_MATCH_1} at)
      if(at EQUAL -1)
        continue()
      endif()
      string(REGEX REPLACE ".*<([^>]+)>.*" "\\1" path "${line}")
    else()
      continue()
    endif()
    if(path MATCHES "^platform/")
      continue()
    endif()
    if(test_file AND path MATCHES "^tests/support/")
      continue()
    endif()
    list(FIND kGenerated ${path} generated)
    if(NOT generated EQUAL -1)
      continue()
    endif()
    message(SEND_ERROR "${f}: includes \"${path}\", outside platform/")
    math(EXPR bad "${bad} + 1")
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no files found under ${SOURCE_DIR}/platform")
endif()
if(bad GREATER 0)
  message(FATAL_ERROR "${bad} include(s) from platform/ outside platform/ (of ${checked} files)")
endif()
message(STATUS "platform/: ${checked} files, no include outside platform/")
