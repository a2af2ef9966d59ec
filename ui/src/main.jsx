import { render } from 'preact';
import { App } from './App.jsx';
import { invoke } from './bridge.js';
import { createController } from './controller.js';

const controller = createController({
  invoke,
  windowCommand: invoke,
  clock: {
    now: () => Date.now(),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (id) => window.clearTimeout(id),
    setInterval: (fn, ms) => window.setInterval(fn, ms),
    clearInterval: (id) => window.clearInterval(id),
  },
  timeOfDay: (ms) => new Date(ms).toLocaleTimeString(),
  clipboard: { writeText: (text) => navigator.clipboard.writeText(text) },
  measureMain: () => {
    const main = document.querySelector('main.app');
    return main ? main.getBoundingClientRect().height : null;
  },
});

render(<App controller={controller} />, document.getElementById('root'));
