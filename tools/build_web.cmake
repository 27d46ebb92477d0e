# Builds the pages (web/) into OUT_DIR with the project's own npm scripts and
# touches STAMP. Run by the build through `cmake -P` so that a missing
# install shows one clear line instead of a bundler stack trace.
#   -DNPM=... -DWEB_DIR=... -DOUT_DIR=... -DSTAMP=...
foreach(var NPM WEB_DIR OUT_DIR STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_web.cmake: ${var} is not set")
  endif()
endforeach()

if(NOT EXISTS "${WEB_DIR}/node_modules/.bin/vite")
  message(FATAL_ERROR
    "The pages cannot be built: ${WEB_DIR}/node_modules is missing or incomplete. "
    "Run scripts/setup.sh (it runs `npm ci` in web/).")
endif()

execute_process(
  COMMAND "${NPM}" run build -- --outDir "${OUT_DIR}" --emptyOutDir
  WORKING_DIRECTORY "${WEB_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm run build failed in ${WEB_DIR} (${result})")
endif()
file(TOUCH "${STAMP}")
