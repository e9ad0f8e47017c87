# Lays out the app's bundle from the programs the build made (run with cmake -P):
#   <BUNDLE>/<PROGRAM> and Contents/Info.plist, from <SOURCE>;
#   Contents/Resources/ (the fonts and the icon), from <SOURCE> when it has one;
#   Contents/Frameworks/ with the shared libraries in LIBRARIES (each with its links);
#   Contents/LoginItems/CorvaneAgent/ (the agent with its own Contents/), from <SOURCE>.
# The programs find the libraries through $ORIGIN, so the bundle works wherever it is copied.
foreach(variable SOURCE BUNDLE PROGRAM LIBRARIES PATCHELF)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "Assemble.cmake needs -D${variable}=...")
  endif()
endforeach()

file(REMOVE_RECURSE ${BUNDLE})
file(MAKE_DIRECTORY ${BUNDLE}/Contents/Frameworks ${BUNDLE}/Contents/LoginItems)
file(COPY ${SOURCE}/${PROGRAM} DESTINATION ${BUNDLE})
file(COPY ${SOURCE}/Contents/Info.plist DESTINATION ${BUNDLE}/Contents)
file(COPY ${SOURCE}/Contents/LoginItems/CorvaneAgent DESTINATION ${BUNDLE}/Contents/LoginItems)
if(IS_DIRECTORY ${SOURCE}/Contents/Resources)
  file(COPY ${SOURCE}/Contents/Resources DESTINATION ${BUNDLE}/Contents)
endif()
string(REPLACE "|" ";" LIBRARIES "${LIBRARIES}")
foreach(library ${LIBRARIES})
  file(COPY ${library} DESTINATION ${BUNDLE}/Contents/Frameworks FOLLOW_SYMLINK_CHAIN)
endforeach()

function(set_rpath file rpath)
  execute_process(COMMAND ${PATCHELF} --set-rpath ${rpath} ${file} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "could not set the library path of ${file}")
  endif()
endfunction()

set_rpath(${BUNDLE}/${PROGRAM} "$ORIGIN/Contents/Frameworks")
file(GLOB agent_programs LIST_DIRECTORIES false ${BUNDLE}/Contents/LoginItems/CorvaneAgent/*)
foreach(agent ${agent_programs})
  set_rpath(${agent} "$ORIGIN/../../Frameworks")
endforeach()
file(GLOB frameworks LIST_DIRECTORIES false ${BUNDLE}/Contents/Frameworks/*)
foreach(framework ${frameworks})
  if(NOT IS_SYMLINK ${framework})
    set_rpath(${framework} "$ORIGIN")
  endif()
endforeach()
