export * from './index.js';
import * as addon from './index.js';
export default addon;
