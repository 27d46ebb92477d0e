# Runs the office artwork generator into SCRATCH and fails unless it wrote
# exactly the images committed in COMMITTED, byte for byte.
#   -DGENERATOR=... -DCOMMITTED=... -DSCRATCH=...
file(REMOVE_RECURSE "${SCRATCH}")
execute_process(COMMAND "${GENERATOR}" --out "${SCRATCH}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the generator failed (${result})")
endif()
file(GLOB drawn RELATIVE "${SCRATCH}" "${SCRATCH}/*.png" "${SCRATCH}/*.webp")
file(GLOB committed RELATIVE "${COMMITTED}" "${COMMITTED}/*.png" "${COMMITTED}/*.webp")
list(SORT drawn)
list(SORT committed)
if(NOT drawn STREQUAL committed)
  message(FATAL_ERROR "generated images ${drawn}\ndiffer from the committed set ${committed}")
endif()
foreach(name IN LISTS drawn)
  file(SHA256 "${SCRATCH}/${name}" new)
  file(SHA256 "${COMMITTED}/${name}" old)
  if(NOT new STREQUAL old)
    message(FATAL_ERROR "${name}: the committed image is not what the generator draws; "
                        "run kestro_office_artwork --out web/public/office and commit")
  endif()
endforeach()
message(STATUS "${drawn}")
