// The Tools screen: PDF conversions saved to Downloads, the speed test with live progress
// and a small chart of its figures, and text translation.

import { element, facts, plainText } from './dom.js';

const pdfModes = [
  ['pdfa', 'PDF/A (archive)'],
  ['repair', 'Repair'],
  ['compress-low', 'Compress: light'],
  ['compress-recommended', 'Compress: recommended'],
  ['compress-extreme', 'Compress: strong'],
];

const languages = [
  ['en', 'English'], ['de', 'German'], ['fr', 'French'], ['es', 'Spanish'], ['it', 'Italian'],
  ['pt', 'Portuguese'], ['nl', 'Dutch'], ['pl', 'Polish'], ['tr', 'Turkish'], ['ar', 'Arabic'],
  ['zh-CN', 'Chinese'], ['ja', 'Japanese'],
];

const maxTranslationLength = 500;

// An error as the user reads it: the agent's texts start in lower case, shown alone they
// start with a capital.
function errorText(error) {
  const text = plainText(error, { lines: true });
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function readAsBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ''));
    reader.onerror = () => reject('the file could not be read');
    reader.readAsDataURL(file);
  });
}

// Windows device names, which Downloads refuses before a name's first ".".
const deviceName = /^(con|prn|aux|nul|com[1-9]|lpt[1-9]) *$/i;

// A name Downloads accepts: letters, digits, blank, . _ - ( ) and at most 120 characters,
// no device name before the first "." ("CON.docx" is saved as "CON_.pdf").
function safeStem(text) {
  let stem = String(text).replace(/[^A-Za-z0-9 ._()-]+/g, '_').replace(/^[.\s]+/, '').slice(0, 110).trim();
  const dot = stem.indexOf('.');
  const first = dot < 0 ? stem : stem.slice(0, dot);
  if (deviceName.test(first)) stem = `${first.trimEnd()}_${stem.slice(first.length)}`;
  return stem;
}

// A document's PDF is named after the document, without its extension.
export function pdfNameFor(source) {
  return `${safeStem(String(source).replace(/\.[^.]*$/, '')) || 'document'}.pdf`;
}

// A page's PDF is named after its server; the end of a server name is no extension
// ("127.0.0.1", "example.com").
export function pageNameFor(url) {
  try {
    return `${safeStem(new URL(url.trim()).hostname) || 'page'}.pdf`;
  } catch {
    return 'page.pdf';
  }
}

function select(id, options, value) {
  const node = element('select', { id });
  for (const [key, label] of options) {
    node.append(element('option', { value: key, selected: key === value }, label));
  }
  return node;
}

function field(label, control) {
  return element('label', { class: 'field' }, element('span', { class: 'field__label' }, label), control);
}

function pdfPanel(invoke) {
  const kind = { value: 'page' };
  const url = element('input', { type: 'text', id: 'pdf-url', placeholder: 'https://example.com', spellcheck: 'false' });
  const landscape = element('input', { type: 'checkbox', id: 'pdf-landscape' });
  const pdfFile = element('input', { type: 'file', id: 'pdf-file', accept: '.pdf,application/pdf' });
  const mode = select('pdf-mode', pdfModes, 'compress-recommended');
  const officeFile = element('input', {
    type: 'file', id: 'office-file',
    accept: '.doc,.docx,.odt,.rtf,.txt,.ppt,.pptx,.odp,.pps,.ppsx,.xls,.xlsx,.ods,.csv',
  });
  const result = element('p', { class: 'hint', id: 'pdf-result', 'aria-live': 'polite' });
  const convert = element('button', { type: 'button', class: 'button', id: 'pdf-convert' }, 'Convert and save');

  const forms = {
    page: element('div', { class: 'tool-form' }, field('Web address', url),
      element('label', { class: 'check' }, landscape, ' Wide page (landscape)')),
    pdf: element('div', { class: 'tool-form' }, field('PDF file', pdfFile), field('What to do', mode)),
    office: element('div', { class: 'tool-form' }, field('Office document', officeFile)),
  };
  const choices = element('div', { class: 'segmented', role: 'radiogroup', 'aria-label': 'Convert from' });
  for (const [key, label] of [['page', 'Web page'], ['pdf', 'PDF file'], ['office', 'Office file']]) {
    const button = element('button', { type: 'button', role: 'radio', id: `pdf-kind-${key}`,
      'aria-checked': String(key === kind.value) }, label);
    button.addEventListener('click', () => {
      kind.value = key;
      for (const other of choices.children) other.setAttribute('aria-checked', String(other === button));
      for (const [name, form] of Object.entries(forms)) form.hidden = name !== key;
      result.textContent = '';
    });
    choices.append(button);
  }
  forms.pdf.hidden = true;
  forms.office.hidden = true;

  async function run() {
    let pdf;
    let name;
    if (kind.value === 'page') {
      name = pageNameFor(url.value);
      pdf = await invoke('html_to_pdf', { url: url.value, landscape: landscape.checked });
    } else {
      const file = (kind.value === 'pdf' ? pdfFile : officeFile).files[0];
      if (!file) throw 'Choose a file first.';
      const data = await readAsBase64(file);
      name = pdfNameFor(file.name);
      pdf = kind.value === 'pdf'
        ? await invoke('ghostscript_pdf', { data, mode: mode.value })
        : await invoke('office_to_pdf', { data, name: file.name });
    }
    return invoke('save_to_downloads', { name, base64: pdf });
  }

  convert.addEventListener('click', async () => {
    convert.disabled = true;
    result.className = 'hint';
    result.textContent = 'Converting…';
    try {
      const path = await run();
      result.className = 'notice';
      result.textContent = `Saved to ${path}`;
    } catch (error) {
      result.className = 'error';
      result.textContent = errorText(error);
    } finally {
      convert.disabled = false;
    }
  });

  const missing = element('p', { class: 'hint', id: 'pdf-programs' });
  invoke('pdf_capabilities').then((found) => {
    const absent = [];
    if (!found.browser) absent.push('a Chrome or Edge browser (web pages)');
    if (!found.ghostscript) absent.push('Ghostscript (PDF files)');
    if (!found.libreOffice) absent.push('LibreOffice (office files)');
    missing.textContent = absent.length ? `Not found on this PC: ${absent.join(', ')}.` : '';
  }, () => {});

  return element('section', { class: 'panel', id: 'tool-pdf' },
    element('div', { class: 'panel__head' }, element('h2', {}, 'Convert to PDF'), choices),
    forms.page, forms.pdf, forms.office,
    element('div', { class: 'tool-actions' }, convert), result, missing);
}

function speedChart(result) {
  const bars = [['Download', result.downloadMbps, 'down'], ['Upload', result.uploadMbps, 'up']];
  const top = Math.max(...bars.map(([, value]) => value), 1);
  const chart = element('div', { class: 'chart', id: 'speed-chart', role: 'img',
    'aria-label': `Download ${result.downloadMbps.toFixed(1)} Mbit/s, upload ${result.uploadMbps.toFixed(1)} Mbit/s` });
  for (const [label, value, key] of bars) {
    const bar = element('div', { class: `chart__bar chart__bar--${key}` });
    bar.style.width = `${Math.max(2, (value / top) * 100)}%`;
    chart.append(element('div', { class: 'chart__row' },
      element('span', { class: 'chart__label' }, label),
      element('div', { class: 'chart__track' }, bar),
      element('span', { class: 'chart__value', id: `speed-${key}` }, `${value.toFixed(1)} Mbit/s`)));
  }
  return chart;
}

function speedPanel(invoke, listen) {
  const phaseNames = { ping: 'Latency', download: 'Download', upload: 'Upload' };
  const run = element('button', { type: 'button', class: 'button', id: 'speed-run' }, 'Start test');
  const cancel = element('button', { type: 'button', class: 'button button--quiet', id: 'speed-cancel', hidden: true }, 'Cancel');
  const live = element('p', { class: 'hint', id: 'speed-live', 'aria-live': 'polite' }, 'Measures latency, download and upload.');
  const meter = element('div', { class: 'meter', hidden: true }, element('div', { class: 'meter__fill' }));
  const figures = element('div', { id: 'speed-figures' });
  let stopListening = null;

  function onProgress(message) {
    const p = message && message.payload;
    if (!p) return;
    meter.hidden = false;
    meter.firstChild.style.width = `${Math.round(p.fraction * 100)}%`;
    const unit = p.phase === 'ping' ? 'ms' : 'Mbit/s';
    live.textContent = `${phaseNames[p.phase] ?? p.phase}: ${p.value.toFixed(1)} ${unit}`;
  }

  run.addEventListener('click', async () => {
    run.disabled = true;
    cancel.hidden = false;
    figures.replaceChildren();
    live.className = 'hint';
    live.textContent = 'Starting…';
    try {
      if (!stopListening) stopListening = await listen('speedtest-progress', onProgress);
      const result = await invoke('speedtest_run');
      live.textContent = 'Done.';
      const server = result.server || {};
      const where = [server.city, server.country].filter(Boolean).join(', ');
      figures.replaceChildren(speedChart(result), facts([
        ['Ping', `${result.pingMs.toFixed(1)} ms`, 'speed-ping'],
        ['Jitter', `${result.jitterMs.toFixed(1)} ms`, 'speed-jitter'],
        ['Server', plainText([where, server.colo].filter(Boolean).join(' · ') || 'unknown'), 'speed-server'],
      ]));
    } catch (error) {
      live.className = 'error';
      live.textContent = String(error) === 'cancelled' ? 'The test was cancelled.' : errorText(error);
    } finally {
      meter.hidden = true;
      run.disabled = false;
      cancel.hidden = true;
    }
  });
  cancel.addEventListener('click', () => invoke('speedtest_cancel').catch(() => {}));

  return {
    node: element('section', { class: 'panel', id: 'tool-speed' },
      element('div', { class: 'panel__head' }, element('h2', {}, 'Speed test'),
        element('div', { class: 'tool-actions' }, cancel, run)),
      live, meter, figures),
    stop: () => { if (stopListening) stopListening().catch(() => {}); stopListening = null; },
  };
}

function translatePanel(invoke) {
  const from = select('translate-from', languages, 'en');
  const to = select('translate-to', languages, 'de');
  const text = element('textarea', { id: 'translate-text', rows: '3', placeholder: 'Text to translate' });
  const counter = element('span', { class: 'counter' }, `0 / ${maxTranslationLength}`);
  const button = element('button', { type: 'button', class: 'button', id: 'translate-run' }, 'Translate');
  const output = element('p', { class: 'translation', id: 'translate-result', 'aria-live': 'polite' });
  text.addEventListener('input', () => {
    const length = [...text.value].length;
    counter.textContent = `${length} / ${maxTranslationLength}`;
    counter.classList.toggle('counter--over', length > maxTranslationLength);
  });
  button.addEventListener('click', async () => {
    button.disabled = true;
    output.className = 'translation';
    try {
      output.textContent = plainText(await invoke('translate_text', { text: text.value, from: from.value, to: to.value }),
        { lines: true });
    } catch (error) {
      output.className = 'error';
      output.textContent = errorText(error);
    } finally {
      button.disabled = false;
    }
  });
  return element('section', { class: 'panel', id: 'tool-translate' },
    element('div', { class: 'panel__head' }, element('h2', {}, 'Translate'),
      element('div', { class: 'langs' }, from, element('span', { 'aria-hidden': 'true' }, '→'), to)),
    text, element('div', { class: 'compose__row' }, counter, element('span', { class: 'topbar__spacer' }), button),
    output);
}

export function createToolsScreen(invoke, listen) {
  const speed = speedPanel(invoke, listen);
  return {
    node: element('div', { class: 'tools' }, pdfPanel(invoke), speed.node, translatePanel(invoke)),
    stop: speed.stop,
  };
}
