import { message } from './message.js';

const button = document.getElementById('counter');
const text = document.getElementById('message');
let count = 0;

button.addEventListener('click', () => {
  count += 1;
  button.textContent = `count: ${count}`;
});
// The page shows it disabled until this script has taken it over.
button.disabled = false;
text.textContent = message;

// A new message.js is swapped in without reloading, so the count survives.
if (import.meta.hot) {
  import.meta.hot.accept('./message.js', (next) => {
    if (next) text.textContent = next.message;
  });
}
