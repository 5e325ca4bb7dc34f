#include "tests/slt/known_mismatches.h"

namespace slt {

namespace {

constexpr KnownMismatch kKnownMismatches[] = {
    {"evidence/slt_lang_aggfunc.test", 480,
     "sum() overflows while the rows are made; the server runs the whole query at SELECT, "
     "so SELECT answers the error (SQLITE_ERROR), where the script's runner read the failed "
     "step as the end of the rows and recorded none"},
    {"evidence/slt_lang_aggfunc.test", 491,
     "a REAL travels as SQLite's text form with 15 significant digits "
     "(-1.84467440737096e+19); the script printed the double's 16th digit"},
    {"evidence/slt_lang_aggfunc.test", 496,
     "a REAL travels as SQLite's text form with 15 significant digits "
     "(-9.22337203685478e+18); the script printed the double's 16th digit"},
};

}  // namespace

std::span<const KnownMismatch> KnownMismatches() { return kKnownMismatches; }

}  // namespace slt
