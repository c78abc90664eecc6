# Fills the build's data folder (OUT) from the source data folder (SRC): the plain files as
# they are, and the message registries and schemas of src/ both readable and gzip-compressed
# under the names the agent uploads them by.
# Usage: cmake -DSRC=<source data> -DOUT=<build data> -P generate.cmake

if(IS_SYMLINK "${OUT}")
    file(REMOVE "${OUT}")
endif()
file(MAKE_DIRECTORY "${OUT}")

file(GLOB plain LIST_DIRECTORIES false "${SRC}/*")
foreach(f ${plain})
    if(NOT f MATCHES "\\.cmake$")
        file(COPY "${f}" DESTINATION "${OUT}")
    endif()
endforeach()

# source in src/ -> compressed names (Redfish and legacy controllers)
set(zipped
    "ZUVORegistryEN.json|ZUVORegistryEN_Redfish_zipped.json_gz|ZUVORegistryEN_Legacy_zipped.json.gz"
    "ZUVORegistryJP.json|ZUVORegistryJP_Redfish_zipped.json_gz|ZUVORegistryJP_Legacy_zipped.json.gz"
    "ZUVOSchema.json|ZUVOSchema_Redfish_zipped.json_gz|ZUVOSchema_Legacy_zipped.json.gz"
    "ZUVOSettingsSchema.json|ZUVOSettingsSchema_Redfish_zipped.json_gz|ZUVOSettingsSchema_Legacy_zipped.json.gz"
    "ZUVOTaskSettingsSchema.json|ZUVOTasksettings_Redfish_zipped.json_gz|ZUVOTasksettings_Legacy_zipped.json.gz"
    "ZUVOSystemInventorySchema.json|ZUVOSystemInventorySchema_Redfish_zipped.json_gz|ZUVOSystemInventorySchema_Legacy_zipped.json.gz")
foreach(entry ${zipped})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 source)
    list(REMOVE_AT parts 0)
    foreach(name ${parts})
        set(target "${OUT}/${name}")
        if(NOT EXISTS "${target}" OR "${SRC}/src/${source}" IS_NEWER_THAN "${target}")
            # A raw archive of one entry is the plain gzip stream of that file.
            file(ARCHIVE_CREATE OUTPUT "${target}" PATHS "${SRC}/src/${source}"
                 FORMAT raw COMPRESSION GZip)
        endif()
    endforeach()
endforeach()

# The English registry is also read uncompressed.
file(COPY_FILE "${SRC}/src/ZUVORegistryEN.json" "${OUT}/ZUVORegistryEN_Redfish.json" ONLY_IF_DIFFERENT)

# The trust anchors: every file of trust/ but its README, compiled by rcc (RCC) into one Qt
# resource bundle whose files the agent reads as ":/<name>". No anchors, no bundle.
file(GLOB anchors LIST_DIRECTORIES false "${SRC}/trust/*")
list(FILTER anchors EXCLUDE REGEX "/README[^/]*$")
if(anchors AND RCC)
    set(qrc "<!DOCTYPE RCC><RCC version=\"1.0\"><qresource prefix=\"/\">\n")
    foreach(f ${anchors})
        get_filename_component(n "${f}" NAME)
        string(APPEND qrc "<file alias=\"${n}\">${f}</file>\n")
    endforeach()
    string(APPEND qrc "</qresource></RCC>\n")
    file(WRITE "${OUT}/trust.qrc" "${qrc}")
    execute_process(COMMAND "${RCC}" --binary -o "${OUT}/trust.rcc" "${OUT}/trust.qrc"
                    RESULT_VARIABLE rc)
    file(REMOVE "${OUT}/trust.qrc")
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "rcc failed on the trust anchors (${rc})")
    endif()
else()
    file(REMOVE "${OUT}/trust.rcc")
endif()
