# The layers of the core, kept by the build: a core unit includes only units
# below it in the flow. So the core reads from the bottom up, each unit after
# those it stands on, and no two units need each other; what two units share
# moves down to a unit below both (or to wrapper/base).
#
# One line per unit (its .h and .cpp in wrapper/core), from the bottom up. A
# unit may include the units on the lines above its own, never one below. A
# new unit takes one line here: below every unit it includes, above every
# unit that includes it. A core file whose unit has no line stops the build
# too. The seams (platform/*.h) and wrapper/base lie below the whole core.
set(TARVO_CORE_LAYERS
  # What every unit speaks: settings, time, formats.
  settings
  timing
  clock
  version
  assets
  base64
  line_records
  manifest_schema
  archive_refusal
  payload_index
  digest_thread
  # The data directory and what is written into it.
  store
  datadir
  event_log
  progress_record
  # The splash bridge and its texts.
  splash
  progress_text
  # The network's route, the payload store and the trial.
  network_route
  ranged_request
  refused_archives
  payload
  trial
  staged_release
  # The update service: download, manifest, delta.
  download
  manifest
  delta
  kept_manifest
  release_records
  update_reason
  # What a start and the updater decide and record.
  recovery
  update_policy
  road_events
  swap
  # The updater and the start's flow.
  bgupdate
  flow
)

# Checks every .h and .cpp in `core_dir` against TARVO_CORE_LAYERS; stops with
# every offence listed. Run when CMake configures (tarvo_guard_core re-runs it
# on each change of a core file), and by tests/core_layers_test.sh in script
# mode on small trees of its own.
function(tarvo_check_core_layers core_dir)
  file(GLOB files "${core_dir}/*.h" "${core_dir}/*.cpp")
  set(offences "")
  foreach(file IN LISTS files)
    get_filename_component(unit "${file}" NAME_WLE)
    list(FIND TARVO_CORE_LAYERS "${unit}" layer)
    if(layer EQUAL -1)
      list(APPEND offences "${file}: the core unit \"${unit}\" has no layer: give it a line in TARVO_CORE_LAYERS")
      continue()
    endif()
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
      # The seams, wrapper/base and generated headers are no core units.
      if(NOT EXISTS "${core_dir}/${header}")
        continue()
      endif()
      get_filename_component(included "${header}" NAME_WLE)
      list(FIND TARVO_CORE_LAYERS "${included}" below)
      if(NOT included STREQUAL unit AND below GREATER_EQUAL layer)
        list(APPEND offences "${file}: includes \"${header}\", which is not below \"${unit}\" in the flow")
      endif()
    endforeach()
  endforeach()
  if(offences)
    list(JOIN offences "\n" text)
    message(FATAL_ERROR "A core unit includes only units below it in the flow (cmake/core_layers.cmake); "
                        "what two units share moves into a unit below both:\n${text}")
  endif()
endfunction()
