# `make docs` (target docs): the API reference of the public headers, made by
# Doxygen into <build>/docs/html/index.html, with the guide in docs/ and the
# README as its front page. The header comments are plain comments, so every
# declaration is listed (EXTRACT_ALL) with the comment above it.
find_package(Doxygen)
if(NOT DOXYGEN_FOUND)
  add_custom_target(docs COMMAND ${CMAKE_COMMAND} -E echo
    "make docs needs Doxygen: apt-get install doxygen (make docs installs it)" COMMAND false)
  return()
endif()
set(DOXYGEN_PROJECT_NAME orvmarshal)
set(DOXYGEN_PROJECT_NUMBER ${PROJECT_VERSION})
set(DOXYGEN_PROJECT_BRIEF "Remote procedure calls between processes")
set(DOXYGEN_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/docs)
set(DOXYGEN_GENERATE_LATEX NO)
set(DOXYGEN_EXTRACT_ALL YES)
set(DOXYGEN_EXTRACT_STATIC YES)
set(DOXYGEN_JAVADOC_AUTOBRIEF YES)
set(DOXYGEN_QT_AUTOBRIEF YES)
set(DOXYGEN_HAVE_DOT NO)
set(DOXYGEN_FULL_PATH_NAMES YES)
set(DOXYGEN_STRIP_FROM_PATH ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
set(DOXYGEN_STRIP_FROM_INC_PATH ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/platform/orvcore/include
    ${PROJECT_SOURCE_DIR}/platform/orvtransport/include ${PROJECT_BINARY_DIR}/include)
set(DOXYGEN_EXCLUDE_SYMBOLS "detail" "orvmarshal::detail" "orvmarshal::detail::*")
# What Doxygen has to say (e.g. GitHub-style anchors in the guide it cannot
# follow) goes to a file beside the pages.
set(DOXYGEN_WARN_LOGFILE ${PROJECT_BINARY_DIR}/docs/warnings.log)
set(DOXYGEN_USE_MDFILE_AS_MAINPAGE ${PROJECT_SOURCE_DIR}/README.md)
set(DOXYGEN_IMAGE_PATH ${PROJECT_SOURCE_DIR}/docs)
set(DOXYGEN_WARN_IF_UNDOCUMENTED NO)
set(DOXYGEN_QUIET YES)
set(DOXYGEN_MARKDOWN_SUPPORT YES)
set(DOXYGEN_MACRO_EXPANSION YES)
set(DOXYGEN_PREDEFINED "ORVMARSHAL_API=" "ORVCORE_API=" "ORVTRANSPORT_API=")
doxygen_add_docs(docs
  ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/docs
  ${PROJECT_SOURCE_DIR}/include/orvmarshal
  ${PROJECT_BINARY_DIR}/include/orvmarshal
  ${PROJECT_SOURCE_DIR}/platform/orvcore/include/orvcore
  ${PROJECT_SOURCE_DIR}/platform/orvtransport/include/orvtransport
  COMMENT "API reference: ${PROJECT_BINARY_DIR}/docs/html/index.html")
