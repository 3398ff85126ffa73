package zelkbench;

import com.sun.management.GarbageCollectionNotificationInfo;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.lang.management.MemoryType;
import java.lang.management.MemoryUsage;
import java.util.HashSet;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.atomic.AtomicLong;
import javax.management.Notification;
import javax.management.NotificationEmitter;
import javax.management.NotificationListener;
import javax.management.openmbean.CompositeData;

/**
 * The bytes this JVM allocated on its heap since {@link #start()}: the heap's growth plus what
 * every collection since freed (from the collectors' notifications). Counts every thread's
 * allocations, those of threads that have ended too; precise to a few thread-local buffers.
 */
final class HeapWatch implements NotificationListener {
  /** How long {@link #allocated()} waits for notifications of collections already counted. */
  static final long NOTICE_LIMIT_MS = 2000;

  private final Set<String> heapPools = new HashSet<>();
  private final AtomicLong freed = new AtomicLong();
  private final AtomicLong noticed = new AtomicLong();
  private long usedAtStart;
  private long collectionsAtStart;

  /** Starts counting, or starts again from now. */
  synchronized void start() {
    if (heapPools.isEmpty()) {
      for (MemoryPoolMXBean p : ManagementFactory.getMemoryPoolMXBeans()) {
        if (p.getType() == MemoryType.HEAP) heapPools.add(p.getName());
      }
      for (GarbageCollectorMXBean gc : ManagementFactory.getGarbageCollectorMXBeans()) {
        if (gc instanceof NotificationEmitter e) e.addNotificationListener(this, null, null);
      }
    } else {
      // A collection already counted may still be on its way as a notification: let it come.
      awaitNotices();
    }
    freed.set(0);
    noticed.set(0);
    collectionsAtStart = collections();
    usedAtStart = heapUsed();
  }

  private boolean awaitNotices() {
    long deadline = System.nanoTime() + NOTICE_LIMIT_MS * 1_000_000L;
    while (noticed.get() < collections() - collectionsAtStart) {
      if (System.nanoTime() > deadline) return false;
      try {
        Thread.sleep(10);
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
        return false;
      }
    }
    return true;
  }

  @Override
  public void handleNotification(Notification n, Object handback) {
    if (!n.getType().equals(GarbageCollectionNotificationInfo.GARBAGE_COLLECTION_NOTIFICATION)) {
      return;
    }
    GarbageCollectionNotificationInfo info =
        GarbageCollectionNotificationInfo.from((CompositeData) n.getUserData());
    freed.addAndGet(heap(info.getGcInfo().getMemoryUsageBeforeGc())
        - heap(info.getGcInfo().getMemoryUsageAfterGc()));
    noticed.incrementAndGet();
  }

  /** Bytes allocated since start(); -1 when a collection's notification did not come. */
  synchronized long allocated() {
    if (!awaitNotices()) return -1;
    return heapUsed() - usedAtStart + freed.get();
  }

  private long heap(Map<String, MemoryUsage> pools) {
    long used = 0;
    for (Map.Entry<String, MemoryUsage> e : pools.entrySet()) {
      if (heapPools.contains(e.getKey())) used += e.getValue().getUsed();
    }
    return used;
  }

  private static long heapUsed() {
    return ManagementFactory.getMemoryMXBean().getHeapMemoryUsage().getUsed();
  }

  private static long collections() {
    long c = 0;
    for (GarbageCollectorMXBean gc : ManagementFactory.getGarbageCollectorMXBeans()) {
      c += Math.max(0, gc.getCollectionCount());
    }
    return c;
  }
}
