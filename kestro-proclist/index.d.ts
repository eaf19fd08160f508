/**
 * One process: [pid, ppid, name, text1, cpu_ms, memory_mb, texts, text2, text3].
 * The texts are empty on the platforms served; they keep their positions.
 */
export type ProcessTuple = [
  pid: number,
  ppid: number,
  name: string,
  text1: string,
  cpuMs: number,
  memoryMb: number,
  texts: string[],
  text2: string,
  text3: string,
];

/**
 * The processes below the given roots (at most 64 distinct ids from the first 1024 elements;
 * anything that is not a whole number from 1 to 4294967295 is skipped), breadth-first, roots
 * first. Without a usable root, the calling process is the root.
 */
export function kestro_proclist_scan_async(roots?: readonly number[]): Promise<ProcessTuple[]>;

/** Always null on the platforms served. */
export function kestro_proclist_system_memory(...args: unknown[]): null;
