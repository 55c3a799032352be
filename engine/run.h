// One run of the server: its sockets and the receive threads that belong to
// it, from a start to the stop that follows. A thread only ever sees its own
// run, so a stop followed at once by a start can never leave an old thread
// serving the new socket.
//
// The listener's thread reads the run's own socket: every request, and every
// transfer it is not relieved of. While several transfers run, a transfer
// can be steered to a worker thread: its slot gets a socket of its own on
// the same port, connected to its client, and the system hands a connected
// socket its peer's datagrams first. So every steered transfer is read by the
// one thread that its slot belongs to, and the transfers spread over the
// threads where the port's hash would pile several on one. Those sockets
// only steer: a datagram is handled the same way whatever socket it came on,
// and every packet leaves from the server's port.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core.h"
#include "engine/wire.h"
#include "platform/net.h"

namespace brantlow {

// Datagrams taken in one call, each into a buffer of the receive capacity.
inline constexpr int kBatch = 8;
inline constexpr int kMostWorkers = 63;

struct Worker {
  platform::Poller poller;   // the sockets of its slots, tagged with the slot
  std::atomic<int> busy{0};  // its slots in use
  // The slot whose datagrams it takes and handles right now, -1 between.
  std::atomic<int> handling{-1};
  std::unique_ptr<uint8_t[]> buffers;
  std::thread thread;
};

struct Run {
  explicit Run(Engine& owner) : engine(owner) {}

  Engine& engine;
  std::atomic<bool> active{true};
  Address local;  // where the run serves: its address and port
  // What it was asked to serve: ServerAddress or --address as written, and
  // the port setting's low 16 bits (0: any free port).
  std::string addressText;
  uint16_t requestedPort = 0;
  Socket listener = platform::kInvalidSocket;  // unconnected: requests, and the transfers not steered
  // What the listener's receive buffer holds, as the system counts it: the
  // slots' sockets ask for as much.
  size_t receiveBuffer = 0;
  // The listener is the service manager's socket: never shut down nor
  // closed, since the next run serves it again, so the listener waits on it
  // beside the stop.
  bool inherited = false;
  std::unique_ptr<platform::Poller> inheritedPoller;
  std::unique_ptr<uint8_t[]> listenerBuffers;
  std::thread listenerThread;

  // Steering, unless the run has no workers. Pinned: a fixed number of
  // workers, all started at once, and every transfer steered; otherwise
  // workers start as transfers come to run side by side, up to the cores.
  bool pinned = false;
  int mostWorkers = 0;
  // Choosing a worker for a slot and starting one, under the slot's lock;
  // fifth in the order of engine/locks.h.
  std::mutex workersLock;
  std::unique_ptr<Worker> workers[kMostWorkers];
  // Started: grown under workersLock, or at the start before any datagram.
  std::atomic<int> workerCount{0};
  std::atomic<int> steeredBusy{0};  // slots in use whose transfer is steered
  int stopFd = -1;                  // readable once the run stops, in every worker's poller

  // Per slot, under the slot's lock.
  struct SteeredSlot {
    // On the run's port: made when the slot is first steered, it stays,
    // connected to its last client, until the run ends. A transfer's own
    // port: made for that transfer and closed when it ends.
    Socket socket = platform::kInvalidSocket;
    int worker = -1;       // whose poller holds the socket
    bool steered = false;  // whether the slot's current transfer is
    bool ownPort = false;  // whether the socket is a transfer's own port
  };
  std::vector<SteeredSlot> slots;

  bool steers() const { return mostWorkers > 0; }
  // Workers that transfers on ports of their own may start: one at least,
  // since the listener reads only the run's port.
  int mostReaders() const { return mostWorkers > 0 ? mostWorkers : 1; }
  bool threaded() const { return workerCount.load(std::memory_order_relaxed) > 0; }
};

// The receive threads' bodies (receive_threads.cpp).
void listenerLoop(Run* run);
void workerLoop(Run* run, int index);
// Starts worker `index` of the run; false when no thread could be had.
bool startWorker(Run& run, int index);

// Steering (steering.cpp). A client that has taken `slot` is steered to a
// worker when the engine's run steers and another transfer runs already;
// called under the engine lock and the slot's lock, never the table lock.
// And the slot's transfer ended: under the slot's lock.
void steerClient(Engine& engine, int slot, const Address& address);
void unsteerClient(Engine& engine, int slot);

// Transfers on ports of their own (steering.cpp), under the slot's lock. A
// socket on a free port of the run's address (of TransferPorts' range,
// else any the system gives), connected to `client` so that the system drops
// whatever anyone else sends to it, and `receiveBuffer` what its buffer
// holds; kInvalidSocket when no port can be had.
Socket openTransferPort(Engine& engine, const Address& client, size_t& receiveBuffer);
// The socket becomes the slot's for its transfer, read by a worker, and is
// closed when the transfer ends; false, the socket closed, when no worker can
// read it.
bool serveTransferPort(Engine& engine, int slot, Socket socket);

// Before a request is refused for want of a slot, with several threads: a
// client's final ACK and its request for the next file may reach two threads
// and be handled in the wrong order. The caller takes, one slot at a time,
// what waits on the socket of each steered slot whose client is the
// requester's host, and handles it while this holds that slot's steering
// lock; then it looks for a slot again. Only the slots that the workers
// handle right now or that their pollers report readable are looked at, one
// look at each worker: a refusal costs the same however many slots are full.
// Used with the engine lock held shared and no steering lock.
class SteeredDatagrams {
 public:
  SteeredDatagrams(Run& run, const Address& requester, uint8_t* buffer, size_t capacity);
  // The next datagram waiting on such a slot's socket, or false when every
  // one has been looked at.
  bool next(Address& from, size_t& length, Socket& socket, int& slot);

 private:
  Run& run_;
  ClientKey requester_;
  uint8_t* buffer_;
  size_t capacity_;
  int ready_[kMostSlots + kMostWorkers];  // the slots in hand or readable
  int readyCount_ = 0;
  int at_ = 0;
  std::unique_lock<std::mutex> held_;
};

}  // namespace brantlow
