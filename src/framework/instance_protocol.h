#pragma once
// The start protocol: what a later start and the running instance say to
// each other on the instance's socket, in order, with every limit.
//
//  1. The start takes the lock file in the data folder (kInstanceLockFile;
//     in the runtime folder where the data folder's file system gives no
//     locks). Taken: it is the instance (step 8). Held by another process:
//     it reads the lock file.
//  2. The lock file holds the holder's addresses, one a line: its socket
//     file, then an abstract socket that no removed file can take away; or
//     kEndingMark. Nothing whole written yet: the start tries again for
//     `unreached`. The mark: the start waits for the lock (step 7).
//  3. The start connects to the first address it can reach (within `send`),
//     checks that the peer is its own user, and sends its message (JSON, see
//     second_start.h; at most kMaxSecondStartBytes) and kMessageEnd. It keeps
//     its end open.
//  4. The instance accepts only its own user and answers Answer::Heard at
//     once. It reads the message within `read`; one over the cap or not
//     decoded gets Answer::Refused. The message is whole at kMessageEnd or
//     when the sender closes: a start whose sender does not wait for the
//     answer is taken all the same.
//  5. The program takes the start on its event loop: Answer::Taken, and the
//     start ends with 0. Any byte the start sent after its message withdraws
//     it, whenever the instance reads it: the program never takes a
//     withdrawn start, and answers Answer::Withdrawn to kWithdraw.
//  6. No Answer::Taken within `answer`, or the start is asked to stop: it
//     sends kWithdraw, waits `withdraw` for Answer::Taken (taken first) and
//     otherwise counts as not delivered; it says so and ends with 1.
//  7. The connection ends after Answer::Heard without Answer::Taken, or is
//     reset unread: the instance gave the start back, as it ends (it marks
//     its lock file and stops listening) or restarts (the next program
//     serves the same socket). The start tries again and, while the holder
//     is ending, waits for the lock for `ending`; taken, it is the instance.
//  8. The instance listens, writes its addresses into the lock file and
//     keeps the lock for its life; a restart hands socket and lock on.
//
// An instance of the previous version answers kEarlierHeard and reads until
// the sender closes its sending side; the start then does so after its
// message (and can no longer withdraw it).
#include <chrono>
#include <cstddef>
#include <string_view>

namespace bc::fw {

// What the instance sends a start, one byte each.
enum class Answer : char {
    Heard = '!',      // accepted: a message is awaited
    Taken = 'y',      // the program took the start
    Refused = 'x',    // the message is over the cap or not one
    Withdrawn = '-',  // the start withdrew its message before it was taken
};

// The earlier version's Heard: it reads a message until the sender closes.
inline constexpr char kEarlierHeard = '?';

// What a start sends after its message: the message ends, and it withdraws.
inline constexpr char kMessageEnd = '\n';
inline constexpr char kWithdraw = 'w';

// The lock file's content from the moment its holder takes no more starts
// until it ends: a start waits for the lock instead.
inline constexpr std::string_view kEndingMark = "ending\n";

struct InstanceLimits {
    using Duration = std::chrono::milliseconds;
    // A start: to connect and send its message.
    Duration send = std::chrono::seconds(5);
    // A start: for the program to take it (its event loop may be busy).
    Duration answer = std::chrono::seconds(30);
    // A start: to hear whether a withdrawn start was taken first.
    Duration withdraw = std::chrono::seconds(1);
    // A start: for a holder that has not said where it listens yet (between
    // taking the lock and listening).
    Duration unreached = std::chrono::seconds(2);
    // A start: for an instance that takes no more starts to end (its quit
    // stops the service, which may take ten seconds).
    Duration ending = std::chrono::seconds(30);
    // The instance: for a connected peer to deliver its whole message.
    Duration read = std::chrono::seconds(3);
    // The instance: peers read at once; more wait in the listen queue.
    std::size_t peers = 32;
};

}  // namespace bc::fw
