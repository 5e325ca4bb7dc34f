// The SLT scripts of tests/slt/data that the suites run through a server,
// and the test name each gets: "select1.test" -> "select1",
// "evidence/in1.test" -> "evidence_in1".
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace slt {

inline constexpr const char* kSelectScripts[] = {"select1.test", "select2.test", "select3.test",
                                                 "select4.test", "select5.test"};

inline constexpr const char* kEvidenceScripts[] = {"evidence/in1.test",
                                                   "evidence/in2.test",
                                                   "evidence/slt_lang_aggfunc.test",
                                                   "evidence/slt_lang_createtrigger.test",
                                                   "evidence/slt_lang_createview.test",
                                                   "evidence/slt_lang_dropindex.test",
                                                   "evidence/slt_lang_droptable.test",
                                                   "evidence/slt_lang_droptrigger.test",
                                                   "evidence/slt_lang_dropview.test",
                                                   "evidence/slt_lang_reindex.test",
                                                   "evidence/slt_lang_replace.test",
                                                   "evidence/slt_lang_update.test"};

inline std::string ScriptTestName(const testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  name = name.substr(0, name.rfind('.'));
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

}  // namespace slt
