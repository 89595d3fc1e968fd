# cmake -DINPUT=README.md -DOUTPUT=file.cpp -P ExtractCodeBlock.cmake
# Writes the text of the first ```cpp fenced block of INPUT to OUTPUT,
# exactly as printed; fails naming INPUT when it has no such block.
file(READ "${INPUT}" text)
set(open_fence "```cpp\n")
string(FIND "${text}" "${open_fence}" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${INPUT} has no ```cpp code block")
endif()
string(LENGTH "${open_fence}" fence_length)
math(EXPR start "${start} + ${fence_length}")
string(SUBSTRING "${text}" ${start} -1 rest)
string(FIND "${rest}" "\n```" end)
if(end EQUAL -1)
  message(FATAL_ERROR "${INPUT}: the first ```cpp code block is not closed")
endif()
math(EXPR end "${end} + 1")
string(SUBSTRING "${rest}" 0 ${end} block)
file(WRITE "${OUTPUT}" "${block}")
