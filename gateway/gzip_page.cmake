# Writes NAME.gz beside each of the page's text files in DIR, where it is smaller, for
# browsers that accept gzip. gzip keeps the file's modification time on the copy, which the
# gateway checks to skip a stale one. Run as: cmake -DDIR=... -DGZIP=... -P gzip_page.cmake
file(GLOB files LIST_DIRECTORIES false
     ${DIR}/*.html ${DIR}/*.js ${DIR}/*.mjs ${DIR}/*.css ${DIR}/*.svg ${DIR}/*.webmanifest
     ${DIR}/*.json ${DIR}/*.map ${DIR}/*.txt ${DIR}/*.ico)
foreach(f IN LISTS files)
  execute_process(COMMAND ${GZIP} -9 -n -k -f ${f} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${f} failed")
  endif()
  # A copy no smaller than the file (a tiny one) is of no use.
  file(SIZE ${f} size)
  file(SIZE ${f}.gz gz_size)
  if(NOT gz_size LESS size)
    file(REMOVE ${f}.gz)
  endif()
endforeach()
