# Fetches xterm.js for the watch page: `npm ci` from the pinned lock file,
# run by the build (cmake -P) in OUT, which it makes first. A failure (no
# registry, no network) leaves the rest of the build whole: it is said in
# one line, npm's own words go to OUT/npm-ci.log, and the stamp is written
# either way so that later builds do not try again until the lock file
# changes (or `npm ci` is run by hand in OUT).
#   -DNPM=path -DSOURCE=dir-with-package.json -DOUT=dir -DSTAMP=file -DXTERM=file
file(MAKE_DIRECTORY ${OUT})
file(COPY ${SOURCE}/package.json ${SOURCE}/package-lock.json DESTINATION ${OUT})
execute_process(COMMAND ${NPM} ci --no-audit --no-fund
  WORKING_DIRECTORY ${OUT}
  RESULT_VARIABLE rc
  OUTPUT_FILE ${OUT}/npm-ci.log
  ERROR_FILE ${OUT}/npm-ci.log)
if(rc EQUAL 0 AND EXISTS ${XTERM})
  file(TOUCH ${XTERM})
  file(WRITE ${STAMP} "ok\n")
else()
  file(REMOVE ${XTERM})
  file(WRITE ${STAMP} "failed: ${rc}\n")
  include(${CMAKE_CURRENT_LIST_DIR}/npm_note.cmake)
  mchurch_npm_note(${OUT})
endif()
