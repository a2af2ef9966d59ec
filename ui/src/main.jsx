import { render } from 'preact';

function App() {
  return <main class="app" data-version={UI_VERSION} />;
}

render(<App />, document.getElementById('root'));
