# Empties the output corpus folder DIR before the end-to-end tests fill it.
if(NOT DIR)
  message(FATAL_ERROR "reset_corpus.cmake: DIR is not set")
endif()
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
