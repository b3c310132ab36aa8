#pragma once
// What the client stand-in's functions return: 0, or one of these negative numbers. The stand-in
// keeps numbers of its own, apart from the job it drives.
constexpr int CLIENT_BAD_USAGE = -1;     // an option, a setting or a scenario step is wrong
constexpr int CLIENT_SETUP_FAILED = -2;  // the slot, the segment, a file or the job could not be
                                         // set up
