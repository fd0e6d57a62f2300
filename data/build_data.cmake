# Builds the engine data into the application data root (cmake -P):
#   data/          shared data: our schemas and tables, the pinyin dictionary written by
#                  make_pinyin_dict.py and OpenCC t2s
#   data/build/    the same compiled by rime_deployer
#   manifest.json  "dataRevision": a digest of every source, so it changes whenever the data does
# Inputs: SOURCE_DIR DIST_DIR WORK_DIR WORDS PYTHON RIME_DATA JIEBA_DICT OPENCC_DIR RIME_DEPLOYER
cmake_minimum_required(VERSION 3.25)

set(shared "${DIST_DIR}/data")
file(REMOVE_RECURSE "${shared}" "${WORK_DIR}")
file(MAKE_DIRECTORY "${shared}/opencc" "${WORK_DIR}/user")

file(GLOB own_sources "${SOURCE_DIR}/rime/*.yaml")
file(COPY ${own_sources} DESTINATION "${shared}")
execute_process(
  COMMAND "${PYTHON}" "${SOURCE_DIR}/make_pinyin_dict.py"
    --luna-table "${RIME_DATA}/build/luna_pinyin.table.txt"
    --pinyin-simp "${RIME_DATA}/pinyin_simp.dict.yaml"
    --jieba "${JIEBA_DICT}"
    --opencc-dir "${OPENCC_DIR}"
    --variants "${SOURCE_DIR}/variants.txt"
    --software "${SOURCE_DIR}/software_words.txt"
    --own-phrases "${SOURCE_DIR}/rime/orvane_phrases.dict.yaml"
    --out "${shared}/luna_pinyin.dict.yaml"
  RESULT_VARIABLE rc ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make_pinyin_dict.py failed (${rc}):\n${out}")
endif()
# The simplifier looks for its OpenCC configuration in the shared data's "opencc" folder.
file(COPY "${OPENCC_DIR}/t2s.json" "${OPENCC_DIR}/TSPhrases.ocd2" "${OPENCC_DIR}/TSCharacters.ocd2"
     DESTINATION "${shared}/opencc")

# English words: plain ASCII words of the system word list, lower case or capitalised names of
# three letters or more, each typed as itself. Possessives, accented words, acronyms, symbols
# such as "Hg" and lone letters other than "a" and "I" would only crowd the completions.
file(STRINGS "${WORDS}" words ENCODING UTF-8 REGEX "^([a-z][a-z]+|[A-Z][a-z][a-z]+|a|I)$")
list(REMOVE_DUPLICATES words)
set(dict "# Orvane Input: English words, generated from the system word list.\n---\nname: orvane_english_words\nversion: \"0.1\"\nsort: original\nuse_preset_vocabulary: false\n...\n")
foreach(w IN LISTS words)
  string(APPEND dict "${w}\t${w}\n")
endforeach()
file(WRITE "${shared}/orvane_english_words.dict.yaml" "${dict}")

# Revision: digest over every shared source file (names and contents) and the deployer used.
file(GLOB_RECURSE staged RELATIVE "${shared}" "${shared}/*")
list(SORT staged)
set(listing "")
foreach(f IN LISTS staged)
  file(SHA256 "${shared}/${f}" h)
  string(APPEND listing "${f} ${h}\n")
endforeach()
execute_process(COMMAND dpkg-query -W "-f=\${Version}" librime-bin OUTPUT_VARIABLE deployer_version ERROR_QUIET)
string(APPEND listing "deployer ${deployer_version}\n")
string(SHA256 revision "${listing}")

execute_process(
  COMMAND "${RIME_DEPLOYER}" --build "${WORK_DIR}/user" "${shared}" "${shared}/build"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "rime_deployer failed (${rc}):\n${out}")
endif()
foreach(t luna_pinyin orvane_english orvane_phrases orvane_english_words)
  if(NOT EXISTS "${shared}/build/${t}.table.bin")
    message(FATAL_ERROR "rime_deployer did not build ${t}.table.bin:\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")

file(WRITE "${DIST_DIR}/manifest.json.tmp" "{\"dataRevision\":\"${revision}\"}\n")
file(RENAME "${DIST_DIR}/manifest.json.tmp" "${DIST_DIR}/manifest.json")
