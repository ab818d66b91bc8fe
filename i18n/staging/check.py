import json, re, sys
PH=re.compile(r'\{\{\s*(\w+)\s*\}\}')
EXPECTED={'clients':105,'finances':71,'export':25,'staff':18,'gymInvites':34,'days':7,'routines':80,'bulkAssign':9,'classes':99,'services':227}
def flat(d,p=''):
    for k,v in d.items():
        if isinstance(v,dict): yield from flat(v,p+k+'.')
        else: yield p+k,v
files={l:json.load(open(f'/work/main/i18n/{l}.json',encoding='utf-8')) for l in ('en','es','it')}
bad=0
for a,n in EXPECTED.items():
    F={l:dict(flat(files[l].get(a,{}),a+'.')) for l in files}
    errs=[]
    if len(F['en'])!=n: errs.append(f'en has {len(F["en"])} keys, expected {n}')
    for l in ('es','it'):
        if set(F[l])!=set(F['en']): errs.append(f'{l} key set differs: {sorted(set(F[l])^set(F["en"]))}')
    for k,v in F['en'].items():
        if not all(isinstance(F[l].get(k),str) for l in files): errs.append(f'{k}: not text everywhere'); continue
        for l in ('es','it'):
            if sorted(set(PH.findall(F[l][k])))!=sorted(set(PH.findall(v))): errs.append(f'{k} {l}: placeholders differ')
        m=re.search(r'_([a-z]+)$',k.split('.')[-1])
        if m and m.group(1) in ('zero','one','two','few','many','other'):
            if m.group(1) not in ('one','other'): errs.append(f'{k}: plural suffix {m.group(1)}')
            base=k[:-len(m.group(0))]
            if base+'_one' not in F['en'] or base+'_other' not in F['en']: errs.append(f'{k}: unpaired')
    print(a, 'OK' if not errs else 'FAIL', len(F['en']))
    for e in errs: print('   ',e); bad+=1
sys.exit(1 if bad else 0)
