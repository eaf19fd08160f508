// Named ES imports: Node cannot see the names of exports that index.js computes at run time.
// Both forms share one loaded addon.
import addon from './index.js';

export const { kestro_proclist_scan_async, kestro_proclist_system_memory } = addon;
export default addon;
