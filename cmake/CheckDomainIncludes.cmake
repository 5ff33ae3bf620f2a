# Run at build time for each domain component (cmake -P): fails when one of
# its files includes a header of the API or of the HTTP server, naming the
# file and the line. The bookkeeping is called by the API, never the reverse,
# and a road without a request (a loop, start-up, another component) must be
# able to use it without a server.
#   -DCOMPONENT=<name> -DSOURCE_DIR=<dir> -DSTAMP=<file>
file(GLOB_RECURSE files "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp")
set(faults "")
foreach(f IN LISTS files)
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](api|http|web)/")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    file(RELATIVE_PATH rel "${SOURCE_DIR}/../.." "${f}")
    string(APPEND faults "  ${rel}: ${line}\n")
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR
    "domain component '${COMPONENT}' includes a header of the API, the HTTP server or start-up:\n"
    "${faults}"
    "A domain component is called by route handlers and loops and may not reach up into them; "
    "move what it needs down into a domain component, or use http_client/ for outgoing calls.")
endif()
file(TOUCH "${STAMP}")
