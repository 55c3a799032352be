// The engine's locks, and the one order in which they are taken.
//
//   1. the engine lock   Engine::mutex(): held shared by a receive thread for
//                        each batch of datagrams and by the UI thread for each
//                        timer expiry; exclusive (EngineGuard for the process's
//                        engine) to start or stop the server, change a setting,
//                        or read the table whole.
//   2. a steering lock   Slot::steering, with several receive threads only:
//                        held by whoever took a datagram from the slot's own
//                        socket until that datagram has been handled, so that
//                        a thread refusing a request for want of a slot can
//                        wait for a final ACK in flight.
//   3. the table lock    SlotTable::tableLock(): finding a client's slot by its
//                        address and taking a free one.
//   4. a slot's lock     Slot::lock: the transfer in that slot, one datagram
//                        or expiry at a time.
//
// A lock is taken only while no lock below it in this list is held. A thread
// holds one steering lock and one slot's lock at most; the table lock is held
// over a slot's lock only to take a free slot, whose lock nobody holds for long.
// The transfer monitor's lock is the monitor's own and is taken below all of
// these: the monitor never waits for a reader, so rows are updated with any
// of them held.
#pragma once
