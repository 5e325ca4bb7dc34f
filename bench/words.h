// The vocabulary of the benchmarks' word text: short business-like words,
// which compress the way real row data does. One list for every benchmark,
// so that their figures describe the same data.
#pragma once

#include <cstddef>

inline constexpr const char* kBenchWords[] = {
    "alpha",    "bravo",  "order",   "invoice",  "customer", "shipped", "pending", "north",
    "south",    "east",   "west",    "widget",   "gadget",   "blue",    "green",   "red",
    "large",    "small",  "express", "ground",   "returned", "paid",    "open",    "closed",
    "account",  "credit", "debit",   "balance",  "store",    "online",  "retail",  "bulk",
    "priority", "normal", "review",  "approved", "rejected", "draft",   "final",   "misc"};
inline constexpr size_t kBenchWordCount = sizeof(kBenchWords) / sizeof(kBenchWords[0]);
